#pragma once

#include <re2/re2.h>

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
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
// ^ and $ only at the very ends, . not matching a line feed, and the memory budget given
// (by default the engine's own, 8 MiB), which bounds the program and its DFA cache together.
// A term is UTF-8; the search reads an ASCII term in Latin-1 for names that are ASCII too.
RE2::Options PatternOptions(std::int64_t budget = RE2::Options::kDefaultMaxMem,
                            RE2::Options::Encoding encoding = RE2::Options::EncodingUTF8);

// Whether a term compiles is decided at the engine's default budget. For a walk over many
// names, a program of more than kLeanProgram instructions is compiled again with
// kBudgetPerInstruction bytes of budget for each (RoomyPattern): the DFA needs room for some tens of states, and a
// state of a large program holds many of its instructions, so at the default budget every match of such a program ran
// out of DFA memory and fell back to the engine's far slower NFA, which takes scratch memory of the program's size for
// every name. The largest program that compiles at the default budget has some 700,000 instructions, so no pattern's
// budget passes ~700 MiB; the DFA takes of it only the states that the walk reaches.
inline constexpr std::int64_t kBudgetPerInstruction = 1024;
inline constexpr int kLeanProgram = RE2::Options::kDefaultMaxMem / kBudgetPerInstruction;

// The budget of a program of `size` instructions for a walk over many names, as above.
constexpr std::int64_t WalkBudget(int size) {
  return size <= kLeanProgram ? RE2::Options::kDefaultMaxMem : kBudgetPerInstruction * size;
}

// Everything that turns a search term into a pattern: the options above, the limits the
// engine does not keep by itself, and the (?<name>re) spelling of named groups, which this
// engine knows only as (?P<name>re). A term that does not compile gives the engine's error
// code (in PatternCategory()) or the service's own. The limits that complete one of the
// engine's own rules answer with the engine's code for that rule: a count above the limit
// with ErrorRepeatSize, an over-long term with ErrorPatternTooLarge. The pattern has the
// default budget.
[[nodiscard]] errors::Result<std::unique_ptr<const re2::RE2>> CompilePattern(std::string_view term);

// The pattern to walk many names with: `pattern` itself, or the same term compiled again
// with a budget sized to its program as above (`pattern` itself where that fails).
std::unique_ptr<const re2::RE2> RoomyPattern(std::unique_ptr<const re2::RE2> pattern);

// What the text of a term that compiles tells about every name it matches, so that a walk
// can pass over names without asking the engine.
struct TermShape {
  // No match is shorter than this many bytes: every character counts one byte, every
  // assertion (^, $, \b...) none, a repetition its least count.
  std::size_t shortest = 0;
  // Every match begins at the start of the name: the term begins with ^ or \A, not repeated,
  // and has no alternative outside a group.
  bool anchored_start = false;
  // Where it is anchored so, the bytes every match begins with: the characters right after the
  // anchor that stand for themselves (any character but the engine's operators, or a backslash
  // and a punctuation character), up to the first that is repeated or is not one of them.
  std::string prefix;
};
TermShape ShapeOf(std::string_view term);

// One alternative at the top of a term: every match of the term is a match of one of them.
struct TermBranch {
  // No match of it is shorter than this, as TermShape::shortest.
  std::size_t shortest = 0;
  // The ASCII bytes that its matches can hold; of the other bytes nothing is told. Each of its
  // atoms (a character, a class, an escape, the dot) matches one character, which is one byte
  // where it is ASCII: the set holds every ASCII byte that the engine matches with an atom alone,
  // under the flags in force where it stands.
  std::bitset<128> ascii;
};
// The alternatives at the top of a term that compiles, in order. A flag setting holds on into
// the alternatives after it, as the engine reads it.
std::vector<TermBranch> BranchesOf(std::string_view term);

// The category of the engine's compile errors, by RE2::ErrorCode.
const boost::system::error_category& PatternCategory();

}  // namespace models
