#include "internal/http/target.hpp"

#include <algorithm>
#include <cctype>

#include "internal/ascii/ascii.hpp"

namespace http {
namespace {

// Length of "scheme://authority" at the start of an absolute-form target, or 0.
std::size_t AbsolutePrefix(std::string_view target) {
  const std::size_t colon = target.find("://");
  // A "://" at position 0 means an empty scheme; returning here also keeps front() below from
  // reading an empty view.
  if (colon == 0 || colon == std::string_view::npos) return 0;
  const std::string_view scheme = target.substr(0, colon);
  const bool is_scheme =
      std::isalpha(static_cast<unsigned char>(scheme.front())) && std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      });
  if (!is_scheme) return 0;
  return std::min(target.find_first_of("/?", colon + 3), target.size());
}

// Unreserved characters and sub-delimiters, the characters of a host name.
bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos);
}

}  // namespace

TargetParts SplitTarget(std::string_view target) {
  // Origin-form targets are kept whole; "*" and authority-form contain no "://" and come back
  // unchanged.
  if (!target.starts_with('/')) target.remove_prefix(AbsolutePrefix(target));
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return {target, {}};
  return {target.substr(0, question), target.substr(question + 1)};
}

bool HasValidEscapes(std::string_view text) {
  // Stepping 3 past a valid escape skips its two hex digits, so "%2525" is checked as two escapes.
  for (std::size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 3)) {
    // An escape cut off at the end, as in "a%4", fails here.
    if (at + 2 >= text.size() || ascii::HexValue(text[at + 1]) < 0 || ascii::HexValue(text[at + 2]) < 0) return false;
  }
  return true;
}

bool IsValidHost(std::string_view value) {
  std::string_view port;
  if (value.starts_with('[')) {
    const std::size_t close = value.find(']');
    // close == 1 is "[]", an empty literal.
    if (close == std::string_view::npos || close == 1) return false;
    // IPv6 and the future forms use these characters and ":" alone.
    if (!std::all_of(value.begin() + 1, value.begin() + close, [](char c) { return c == ':' || IsHostChar(c); })) {
      return false;
    }
    port = value.substr(close + 1);
  } else {
    // The name runs up to the first ':', and the port keeps that ':'.
    const std::string_view name = value.substr(0, value.find(':'));
    if (!std::all_of(name.begin(), name.end(), [](char c) { return c == '%' || IsHostChar(c); }) ||
        !HasValidEscapes(name)) {
      return false;
    }
    port = value.substr(name.size());
  }
  // The port is empty or ':' followed by digits only; ":" alone passes.
  return port.empty() || (port.front() == ':' &&
                          std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

}  // namespace http
