#pragma once

#include <cstddef>
#include <string_view>

#include "internal/http/api/request.hpp"

namespace http {

// The path and query of a request target, still percent-encoded. The origin form
// "/a?b" and the absolute form "http://host/a?b" both give path "/a" and query "b"; any
// other target is taken whole as a path (with its query).
struct TargetParts {
  std::string_view path;
  std::string_view query;
};

TargetParts SplitTarget(std::string_view target);

// Splits the target `text` holds into its path and query (RequestText::path, ::query).
void SplitTarget(RequestText& text);

// The byte that the percent-escape at `at` in `text` stands for ("%6C" is 'l'), or -1 when
// no escape of two hexadecimal digits starts there.
int EscapedByte(std::string_view text, std::size_t at);

// Whether every "%" in `text` starts an escape of two hexadecimal digits.
bool HasValidEscapes(std::string_view text);

// Whether `value` is a Host field's value: a host, possibly empty, and an optional ":" and
// port digits. The host is a bracketed IP literal, or a name of unreserved characters,
// sub-delimiters and percent-escapes (an IPv4 address is such a name).
bool IsValidHost(std::string_view value);

}  // namespace http
