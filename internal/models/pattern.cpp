#include "internal/models/pattern.hpp"

#include <algorithm>

namespace models {
namespace {

// The index just past the character class whose '[' is at `open`. A ']' right after the
// opening (or after '^') is a literal, and [:name:] holds a ']' of its own.
std::size_t skipClass(std::string_view pattern, std::size_t open) {
  std::size_t i = open + 1;
  if (i < pattern.size() && pattern[i] == '^') ++i;
  if (i < pattern.size() && pattern[i] == ']') ++i;
  while (i < pattern.size() && pattern[i] != ']') {
    if (pattern[i] == '\\') {
      i += 2;
    } else if (pattern.substr(i, 2) == "[:") {
      const auto end = pattern.find(":]", i + 2);
      i = end == std::string_view::npos ? i + 1 : end + 2;
    } else {
      ++i;
    }
  }
  return i + 1;
}

// Whether the '(' at `open` only sets flags, as in (?i) or (?s-m): it opens no group.
bool setsFlagsOnly(std::string_view pattern, std::size_t open) {
  if (pattern.substr(open + 1, 1) != "?") return false;
  const std::size_t end = pattern.find_first_not_of("imsU-", open + 2);
  return end != std::string_view::npos && end > open + 2 && pattern[end] == ')';
}

}  // namespace

std::size_t GroupNesting(std::string_view pattern) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '\\' && pattern.substr(i + 1, 1) == "Q") {
      // Inside a quoted run only \E is special; an unterminated run quotes the rest.
      const auto end = pattern.find("\\E", i + 2);
      if (end == std::string_view::npos) break;
      i = end + 2;
    } else if (c == '\\') {
      i += 2;
    } else if (c == '[') {
      i = skipClass(pattern, i);
    } else if (c == '(' && setsFlagsOnly(pattern, i)) {
      i = pattern.find(')', i) + 1;
    } else {
      if (c == '(') deepest = std::max(deepest, ++depth);
      if (c == ')' && depth > 0) --depth;
      ++i;
    }
  }
  return deepest;
}

}  // namespace models
