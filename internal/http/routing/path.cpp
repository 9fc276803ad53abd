/*
 * CleanPath rebuilds a path one segment at a time into a fresh string. PathNames walks a
 * percent-encoded path against a literal pattern byte by byte.
 */
#include "internal/http/routing/path.hpp"

#include <algorithm>

#include "internal/http/routing/target.hpp"

namespace http {

std::string CleanPath(std::string_view path) {
  std::string out = "/";
  std::size_t at = 0;
  while (at < path.size()) {
    // With no further '/', the segment runs to the end, and at moves past the end so the loop
    // stops.
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view segment = path.substr(at, end - at);
    at = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // Index 1 is the floor, so the root stays: "/a/.." leaves "/a", rfind gives 0, and erasing
      // from 1 leaves "/".
      out.erase(std::max<std::size_t>(out.rfind('/'), 1));
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(segment);
  }
  if (path.ends_with('/') && out.size() > 1) out.push_back('/');
  return out;
}

bool PathNames(std::string_view path, std::string_view pattern) {
  std::size_t p = 0;
  for (std::size_t at = 0; at < path.size(); ++p) {
    // A raw "/" separates segments; an escaped one is a byte of its segment.
    char byte = path[at];
    const bool separator = byte == '/';
    if (const int escaped = EscapedByte(path, at); escaped >= 0) {
      byte = static_cast<char>(escaped);
      at += 3;
    } else {
      ++at;
    }
    // An escaped "/" (%2F) decodes to '/' but is no separator, so it never matches a '/' in the
    // pattern.
    if (p >= pattern.size() || (pattern[p] == '/') != separator || pattern[p] != byte) return false;
  }
  return p == pattern.size();
}

}  // namespace http
