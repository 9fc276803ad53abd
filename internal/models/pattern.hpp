#pragma once

#include <cstddef>
#include <string_view>

namespace models {

// Patterns nested deeper than this do not compile.
inline constexpr std::size_t MAX_GROUP_NESTING = 1000;

// The deepest nesting of groups in an RE2 pattern: parentheses that are not escaped and
// lie outside character classes and \Q...\E quoted runs.
std::size_t GroupNesting(std::string_view pattern);

}  // namespace models
