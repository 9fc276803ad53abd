#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "internal/errors/errors.hpp"

namespace models {

// Patterns nested deeper than this do not compile.
inline constexpr std::size_t kMaxGroupNesting = 1000;
// Neither does a repetition count above this, however many digits spell it.
inline constexpr std::size_t kMaxRepeatCount = 1000;
// Nor a term longer than this many bytes. The engine's memory budget bounds the compiled
// program but not the parse before it, which grows with the term: a long term of Unicode
// classes held gigabytes for minutes before the engine refused it.
inline constexpr std::size_t kMaxTermLength = 4096;

// The deepest nesting of groups in an RE2 pattern: parentheses that open a group, so not
// escaped, outside character classes and \Q...\E quoted runs, and not a flag setting (?i).
std::size_t GroupNesting(std::string_view pattern);

// The engine's options for a term: RE2 syntax with its Perl extensions, case-sensitive,
// ^ and $ only at the very ends, . not matching a line feed, the default memory budget.
RE2::Options PatternOptions();

// Everything that turns a search term into a pattern: the options above, the limits the
// engine does not keep by itself, and the (?<name>re) spelling of named groups, which this
// engine knows only as (?P<name>re). A term that does not compile gives the engine's error
// code (in PatternCategory()) or the service's own. The limits that complete one of the
// engine's own rules answer with the engine's code for that rule: a count above the limit
// with ErrorRepeatSize, an over-long term with ErrorPatternTooLarge.
[[nodiscard]] errors::Result<std::unique_ptr<const re2::RE2>> CompilePattern(std::string_view term);

// The category of the engine's compile errors, by RE2::ErrorCode.
const boost::system::error_category& PatternCategory();

}  // namespace models
