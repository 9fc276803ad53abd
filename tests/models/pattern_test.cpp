/*
 * Checks which search terms the directory accepts and what they match. The fixed directory's names
 * spell out, as literal text, what several refused terms look like. Each case either lists the
 * names a term should give, in directory order, or names the engine error code it should fail
 * with. ExpectSearches runs every case through Search and traces the term when a check fails. The
 * cases cover both spellings of named groups, repetition counts past the limit however they are
 * written, braces and parentheses that stay literal, and the limit on a term's length.
 */
#include "internal/models/pattern.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/models/user.hpp"

namespace models {
namespace {

// Names that hold, as literal text, what some terms below only look like.
const Users& Directory() {
  // Built once on first use and shared by every test; the order given here is the order Search
  // must return.
  static const Users users = Users::FromPlainPasswords({
      {"ada.abara", "p", "t1"},
      {"bob", "p", "t2"},
      {"Peter", "p", "t3"},
      {"a{1000000000}", "p", "t4"},
      {"x{0,4294967297}", "p", "t5"},
      {"{1000000000}", "p", "t6"},
      {"a{,5}", "p", "t7"},
      {"(?<n>x)", "p", "t8"},
  });
  return users;
}

struct TermCase {
  std::string term;
  std::vector<std::string> names;       // what a term that compiles matches
  RE2::ErrorCode error = RE2::NoError;  // why a term does not compile
};

// A refused case expects no names, and only its error code is checked.
TermCase Refused(std::string term, RE2::ErrorCode error) { return {std::move(term), {}, error}; }

void ExpectSearches(const std::vector<TermCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term);
    const auto got = Directory().Search(c.term);
    if (c.error != RE2::NoError) {
      // If the search wrongly succeeds, an empty error code is compared instead, so the
      // expectation fails rather than reading an error the result does not hold.
      EXPECT_EQ(got ? boost::system::error_code() : got.error(), boost::system::error_code(c.error, PatternCategory()));
      continue;
    }
    // An unexpected failure is reported with the engine's message and the case is skipped, so the
    // later cases still run.
    if (!got) {
      ADD_FAILURE() << got.error().message();
      continue;
    }
    std::vector<std::string> names;
    for (const auto& user : *got) names.push_back(user.Username);
    EXPECT_EQ(names, c.names);
  }
}

// In the bracket cases the characters of (?<n>x) form a class, so ^[...] takes the names that
// start with x or (, and ^[^...] takes every other name.
TEST(SearchTerms, NamedGroupsInBothSpellings) {
  ExpectSearches({
      {"(?<first>ad)a", {"ada.abara"}},
      {"(?P<first>ad)a", {"ada.abara"}},
      {"(?<a>a)(?P<b>d)(?<c>a)", {"ada.abara"}},
      {"^(?<\xC3\xA9_1>b)", {"bob"}},  // the engine's name rules: word characters, any script
      {"^(?:(?<n>b)|(?<m>P))", {"bob", "Peter"}},
      {"(?i)(?<n>ADA)", {"ada.abara"}},
      {"(?i:(?<n>PETER))", {"Peter"}},
      {"(?<n>(?<m>t)e)r", {"Peter"}},
      Refused("(?<>a)", RE2::ErrorBadNamedCapture),
      Refused("(?<a-b>a)", RE2::ErrorBadNamedCapture),
      Refused("(?<a b>a)", RE2::ErrorBadNamedCapture),
      Refused("(?<n", RE2::ErrorBadNamedCapture),
      Refused("(?P<n", RE2::ErrorBadNamedCapture),
      Refused("(?<n>a", RE2::ErrorMissingParen),
      Refused("(?<", RE2::ErrorBadPerlOp),
      Refused("(?<=a)d", RE2::ErrorBadPerlOp),  // look-behind
      Refused("(?<!a)d", RE2::ErrorBadPerlOp),
      // Where no group can begin, (?< is literal text and gets no 'P'.
      {"\\Q(?<n>x)\\E", {"(?<n>x)"}},
      {"\\(?<n>x\\)", {"(?<n>x)"}},
      {"^[](?<n>x)]", {"x{0,4294967297}", "(?<n>x)"}},
      {"^[^](?<n>x)]", {"ada.abara", "bob", "Peter", "a{1000000000}", "{1000000000}", "a{,5}"}},
      {"^[[:digit:](?<n>x)]", {"x{0,4294967297}", "(?<n>x)"}},
  });
}

TEST(SearchTerms, RepetitionCountsAboveTheLimitHoweverWritten) {
  // The cases show 1000 as the largest count accepted: a{1000} compiles and matches no name, while
  // a{1001} is refused.
  const auto too_large = RE2::ErrorRepeatSize;
  ExpectSearches({
      {"a{1000}", {}},
      {"^a{0,1000}d", {"ada.abara"}},
      {"^b{1,}o", {"bob"}},
      Refused("a{1001}", too_large),
      Refused("a{100000000}", too_large),
      Refused("a{1000000000}", too_large),
      Refused("x{2147483648}", too_large),
      Refused("x{0,4294967297}", too_large),
      Refused("x{1000000000,}", too_large),
      Refused("x{1,1000000000}", too_large),
      Refused("x{99999999999999999999999}", too_large),
      Refused("(?i)a{1000000000}", too_large),
      Refused("(?i:a){1000000000}", too_large),
      Refused("(?<n>a){1000000000}", too_large),
      Refused("a{2}{1000000000}", too_large),
      Refused("\\{{1000000000}", too_large),  // repeats the literal '{'
      Refused("\\pL{1000000000}", too_large),
      Refused("\\x{41}{1000000000}", too_large),
      Refused("\\Q\\E{1000000000}", too_large),
      Refused("[a]{1000000000}", too_large),
      Refused("[[:alpha:]]{1000000000}", too_large),
      Refused("[]a]{1000000000}", too_large),
      Refused("[!-[:]{1000000000}:]", too_large),  // the class is [!-[:]
      // Braces that are no repetition stay literal text.
      {"a{,5}", {"a{,5}"}},
      {"a{x}", {}},
      {"\\{1000000000}", {"a{1000000000}", "{1000000000}"}},
      {"\\Q{1000000000}\\E", {"a{1000000000}", "{1000000000}"}},
      {"a\\Q{1000000000}", {"a{1000000000}"}},
      {"^x[{1000000000,}]", {"x{0,4294967297}"}},
      {"^[]{1000000000}]", {"{1000000000}"}},
      {"^[^]{1000000000}]", {"ada.abara", "bob", "Peter", "a{1000000000}", "x{0,4294967297}", "a{,5}", "(?<n>x)"}},
      {"^[[:digit:]{1000000000}]", {"{1000000000}"}},
      {"a{01001}", {}},  // a leading zero makes no count, for the engine either
      {"\\x{1001}", {}},
      {"\\p{Greek}", {}},
      Refused("\\p{1000000000}", RE2::ErrorBadCharRange),
      Refused("(?P<a{1000000000}>x)", RE2::ErrorBadNamedCapture),
  });
}

TEST(SearchTerms, AreRefusedBeyondTheLengthLimit) {
  // A term of exactly kMaxTermLength bytes compiles, and one byte more fails with
  // ErrorPatternTooLarge.
  const std::string longest(kMaxTermLength, 'b');
  ASSERT_TRUE(Directory().Search(longest));
  EXPECT_EQ(Directory().Search(longest + "b").error(),
            boost::system::error_code(RE2::ErrorPatternTooLarge, PatternCategory()));
}

}  // namespace
}  // namespace models
