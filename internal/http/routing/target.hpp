#pragma once

#include <string_view>

namespace http {

// The path and query of a request target, still percent-encoded. The origin form
// "/a?b" and the absolute form "http://host/a?b" both give path "/a" and query "b"; any
// other target is taken whole as a path (with its query).
struct TargetParts {
  std::string_view path;
  std::string_view query;
};

TargetParts SplitTarget(std::string_view target);

// Whether every "%" in `text` starts an escape of two hexadecimal digits.
bool HasValidEscapes(std::string_view text);

// Whether `value` is a Host field's value: a host, possibly empty, and an optional ":" and
// port digits. The host is a bracketed IP literal, or a name of unreserved characters,
// sub-delimiters and percent-escapes (an IPv4 address is such a name).
bool IsValidHost(std::string_view value);

}  // namespace http
