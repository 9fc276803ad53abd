#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "internal/errors/errors.hpp"

namespace models {

// Patterns nested deeper than this do not compile.
inline constexpr std::size_t kMaxGroupNesting = 1000;

// The deepest nesting of groups in an RE2 pattern: parentheses that are not escaped and
// lie outside character classes and \Q...\E quoted runs.
std::size_t GroupNesting(std::string_view pattern);

// Everything that turns a search term into a pattern: the engine's options (RE2 syntax with
// its Perl extensions, case-sensitive, ^ and $ only at the very ends, . not matching a line
// feed) and the limits the engine does not keep by itself. A term that does not compile
// gives the engine's error code (in PatternCategory()) or the service's own.
[[nodiscard]] errors::Result<std::unique_ptr<const re2::RE2>> CompilePattern(std::string_view term);

// The category of the engine's compile errors, by RE2::ErrorCode.
const boost::system::error_category& PatternCategory();

}  // namespace models
