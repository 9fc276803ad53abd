// The directory's walks against a plain reference walk: the same entries in the same order,
// on directories large enough to be split into ranges and passed over by length and prefix.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <bitset>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/models/pattern.hpp"
#include "internal/models/user.hpp"

namespace models {
namespace {

// Names of many lengths (the empty one, one of 60 bytes), letters and digits, non-ASCII
// letters, a line feed; `special` puts a name of its own at chosen places.
Users Generated(std::size_t count, const std::vector<std::pair<std::size_t, std::string>>& special = {}) {
  static const std::vector<std::string> kStems = {"ada", "bo", "zeno", "\xC3\xA9lise", "x\ny", "", "aab", "Q"};
  Users::Builder builder;
  std::size_t next = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = kStems[i % kStems.size()] + std::to_string(i % 977);
    if (i % 101 == 0) name.append(40 + i % 21, 'a');  // up to 60 letters on top
    if (i % 13 == 0) name = "";
    if (next < special.size() && special[next].first == i) name = special[next++].second;
    builder.Add(name, "pw" + std::to_string(i % 7), "tok" + std::to_string(i));
  }
  return std::move(builder).Build();
}

std::vector<std::uint32_t> ReferenceMatches(const Users& users, const std::string& term) {
  const RE2 pattern(term, PatternOptions(std::int64_t{1} << 30));
  std::vector<std::uint32_t> found;
  for (std::size_t i = 0; i < users.Size(); ++i) {
    const auto name = users.Entry(i).Username;
    if (RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), pattern))
      found.push_back(static_cast<std::uint32_t>(i));
  }
  return found;
}

const std::vector<std::string> kTerms = {
    "",        "a",         "^ada",           "^zz",         "7$",       "^$",          "^a.{5}$",  "(?i)^ADA",
    "a{40}",   "^\\pL{45}", "\\pL{16}",       "\\pL{20}|q$", "(a|aa)*b", "(?i)\\w{30}", "\xC3\xA9", "^\xC3\xA9l",
    "(?s)x.y", "^Q9",       "^(?:ada|zeno)1", "\\b9\\b",     "^a+b",     "(?:a{2}){3}", "[^a]{50}", "^\\Qaab\\E*1",
};

TEST(DirectoryWalks, SearchGivesWhatAPlainWalkGivesAtEverySize) {
  // Around the sizes at which a walk reads the term, is cut into ranges and polls the stop
  // token, and one far past them.
  for (const std::size_t count : {0, 1, 4095, 4096, 4097, 16383, 16384, 16385, 100003}) {
    const Users users = Generated(count);
    for (const auto& term : kTerms) {
      SCOPED_TRACE(std::to_string(count) + " entries, term " + term);
      const auto got = users.Matches(term);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, ReferenceMatches(users, term));
    }
  }
}

TEST(DirectoryWalks, MatchesAtTheEdgesOfRangesAreKeptInOrder) {
  const std::size_t count = 70001;
  std::vector<std::pair<std::size_t, std::string>> special;
  for (const std::size_t at : {0, 4095, 4096, 16383, 16384, 16385, 65535, 65536, 70000})
    special.emplace_back(at, "#hit");
  const Users users = Generated(count, special);
  const auto got = users.Matches("^#hit$");
  ASSERT_TRUE(got);
  std::vector<std::uint32_t> places;
  for (const auto& [at, name] : special) places.push_back(static_cast<std::uint32_t>(at));
  EXPECT_EQ(*got, places);
  const auto copies = users.Search("#");
  ASSERT_TRUE(copies);
  ASSERT_EQ(copies->size(), special.size());
  EXPECT_EQ(copies->back().Token, "tok70000");
}

TEST(DirectoryWalks, TheFirstEntryWinsWhereverTheRangesAreCut) {
  // Past the size from which comparing walks are split: the same name and password at
  // several places, and the last entry alone with its token.
  const std::size_t count = (std::size_t{1} << 19) + 4099;
  Users::Builder builder;
  for (std::size_t i = 0; i < count; ++i) {
    const bool twin = i == 300000 || i == 300001 || i == 500000 || i == count - 2;
    builder.Add(twin ? "twin" : "user" + std::to_string(i), twin ? "same" : "pw", "tok" + std::to_string(i));
  }
  const Users users = std::move(builder).Build();
  EXPECT_EQ(*users.GetToken("twin", "same"), "tok300000");
  EXPECT_EQ(*users.GetToken("user" + std::to_string(count - 1), "pw"), "tok" + std::to_string(count - 1));
  EXPECT_EQ(users.GetToken("twin", "other").error(), errors::Errc::kUserNotFound);
  EXPECT_TRUE(users.IsAuthorized("tok" + std::to_string(count - 1)));
  EXPECT_TRUE(users.IsAuthorized("tok0"));
  EXPECT_FALSE(users.IsAuthorized("tok" + std::to_string(count)));
  EXPECT_FALSE(users.IsAuthorized("tok"));
}

TEST(DirectoryWalks, SecretsMatchOnlyWithEveryByte) {
  // Secrets are compared eight bytes at a time, the last eight overlapping: a difference in
  // any one byte, at any length around those words, must tell them apart.
  for (const std::size_t length : {1, 7, 8, 9, 15, 16, 17, 24, 31}) {
    std::string token;
    for (std::size_t i = 0; i < length; ++i) token.push_back(static_cast<char>('a' + i % 26));
    const Users users = Users::FromPlainPasswords({{"name", token, token}});
    EXPECT_TRUE(users.IsAuthorized(token));
    EXPECT_TRUE(users.GetToken("name", token));
    for (std::size_t at = 0; at < length; ++at) {
      std::string other = token;
      other[at] = '0';
      EXPECT_FALSE(users.IsAuthorized(other)) << length << " bytes, byte " << at;
      EXPECT_FALSE(users.GetToken("name", other)) << length << " bytes, byte " << at;
    }
  }
}

TEST(DirectoryWalks, AStoppedWalkFailsWithCancelled) {
  std::stop_source source;
  source.request_stop();
  for (const std::size_t count : {std::size_t{10}, std::size_t{100003}, (std::size_t{1} << 19) + 1}) {
    SCOPED_TRACE(count);
    const Users users = Generated(count);
    EXPECT_EQ(users.GetToken("ada1", "pw1", source.get_token()).error(), errors::Errc::kCancelled);
    EXPECT_EQ(users.IsAuthorized("tok1", source.get_token()).error(), errors::Errc::kCancelled);
    EXPECT_EQ(users.Matches("a", source.get_token()).error(), errors::Errc::kCancelled);
    EXPECT_EQ(users.Search("a", source.get_token()).error(), errors::Errc::kCancelled);
    // A term that does not compile fails as such before any walk.
    EXPECT_EQ(users.Matches("(", source.get_token()).error(),
              boost::system::error_code(RE2::ErrorMissingParen, PatternCategory()));
    // A token that can stop, and has not, changes nothing.
    const std::stop_source idle;
    EXPECT_EQ(*users.IsAuthorized("tok1", idle.get_token()), count > 1);
  }
}

TEST(TermShape, NoMatchIsShorterThanTheShortestItGives) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 0},
      {"abc", 3},
      {"a|bc", 1},
      {"(a|bc)d", 2},
      {"a*", 0},
      {"a+", 1},
      {"a?b", 1},
      {"a{3}", 3},
      {"a{2,}", 2},
      {"a{2,5}", 2},
      {"a{0}", 0},
      {"(?:a{2}){3}", 6},
      {"(ab){2}c", 5},
      {"a{,5}", 5},
      {"a{x}", 4},
      {"\\pL{16}", 16},
      {"[ab]{3}", 3},
      {"^a$", 1},
      {"\\bab\\B", 2},
      {"\\Aab\\z", 2},
      {"^*a", 1},
      {"a+?", 1},
      {"a{3}?", 3},
      {"a??", 0},
      {"\\Qab\\E*", 1},
      {"\\Q(a)\\E", 3},
      {"(?i)ab", 2},
      {"a(?i)b", 2},
      {"(?i:ab)c", 3},
      {"(?P<n>ab)+", 2},
      {"(?<n>ab)c", 3},
      {"(?:)", 0},
      {"()x", 1},
      {"a|", 0},
      {"(a|)b", 1},
      {"\xC3\xA9", 1},
      {"\\x{10FFFF}", 1},
      {"[[:alpha:]]x", 2},
      {"[]a]b", 2},
      {"a\\{2}", 4},
      {"((a){2}){3}", 6},
      {"\\d\\s\\w.", 4},
      {"(?s).{3}", 3},
      {"x{1000}", 1000},
      {"\\C", 1},
  };
  for (const auto& [term, shortest] : cases) {
    SCOPED_TRACE(term);
    ASSERT_TRUE(CompilePattern(term));
    EXPECT_EQ(ShapeOf(term).shortest, shortest);
  }
  // And on the walk's own directory, no name shorter than it matches any of the terms.
  const Users users = Generated(5000);
  for (const auto& term : kTerms) {
    const std::size_t shortest = ShapeOf(term).shortest;
    for (const std::uint32_t i : ReferenceMatches(users, term)) {
      EXPECT_GE(users.Entry(i).Username.size(), shortest) << term;
    }
  }
}

TEST(TermShape, ThePrefixOfAnAnchoredTermIsWhatEveryMatchBeginsWith) {
  // The engine's range of possible matches began ^0+\B with 00, where 01 matches.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"^ada\\.", "ada."}, {"\\Aab", "ab"},   {"^ab\\B", "ab"},
      {"^0+\\B", ""},      {"^ab?c", "a"},    {"^a{2}", ""},
      {"^(?i)ada", ""},    {"^\\Qab\\E", ""}, {"^\xC3\xA9t", "\xC3\xA9t"},
      {"^a|^b", ""},       {"^a[b]", "a"},    {"^ab(c)", "ab"},
      {"^a\\d", "a"},      {"^\\$x", "$x"},
  };
  for (const auto& [term, prefix] : cases) {
    ASSERT_TRUE(CompilePattern(term)) << term;
    EXPECT_EQ(ShapeOf(term).prefix, prefix) << term;
  }
}

TEST(TermShape, AnchoredAtTheStartOnlyWhenEveryMatchBeginsThere) {
  for (const std::string term : {"^a", "^", "\\Aab", "^(a|b)", "^a|^b"}) {
    EXPECT_EQ(ShapeOf(term).anchored_start, term != "^a|^b") << term;
  }
  for (const std::string term :
       {"a^", "(^a)", "^*a", "^?a", "^{0}a", "^(?m)*a", "^\\Q\\E*a", "(?m)^a", "^a|b", "x|^a"}) {
    EXPECT_FALSE(ShapeOf(term).anchored_start) << term;
  }
}

// The bytes of a set, as text: ranges of ASCII.
std::string Bytes(const std::bitset<128>& set) {
  std::string out;
  for (unsigned b = 0; b < 128; ++b) {
    if (!set[b]) continue;
    unsigned last = b;
    while (last + 1 < 128 && set[last + 1]) ++last;
    const auto show = [](unsigned c) {
      return c < 0x21 || c == 0x7F ? "\\x" + std::to_string(c) : std::string(1, char(c));
    };
    out += last == b ? show(b) : show(b) + "-" + show(last);
    b = last;
  }
  return out;
}

TEST(TermShape, EachAlternativeAtTheTopWithTheAsciiBytesItsMatchesHold) {
  const std::vector<std::pair<std::string, std::vector<std::pair<std::size_t, std::string>>>> cases = {
      {"\\pL{16}", {{16, "A-Za-z"}}},
      {"\\p{Greek}{10}|[\\p{Han}\\p{Latin}]{12}", {{10, ""}, {12, "A-Za-z"}}},
      {"\\pL{20}|q$", {{20, "A-Za-z"}, {1, "q"}}},
      // A flag setting holds on past the bar; a flag group ends with its group.
      {"a(?i)b|c", {{2, "Ba-b"}, {1, "Cc"}}},
      {"(?i:a)|b", {{1, "Aa"}, {1, "b"}}},
      {"(a(?i)b|c)d", {{2, "B-Ca-d"}}},
      {"(?i)x(?-i)y", {{2, "Xx-y"}}},
      // The dot, by (?s); any byte; the characters that (?i) puts on ASCII letters.
      {".", {{1, "\\x0-\\x9\\x11-\\x127"}}},
      {"(?s).", {{1, "\\x0-\\x127"}}},
      {"\\C", {{1, "\\x0-\\x127"}}},
      {"\xC5\xBF\xE2\x84\xAA", {{2, ""}}},
      {"(?i)\xC5\xBF\xE2\x84\xAA", {{2, "KSks"}}},
      {"(?i)\\x{212A}", {{1, "Kk"}}},
      // Classes, escapes, quoted runs, braces that count nothing, assertions.
      {"[^a-y]\\d", {{2, "\\x0-`z-\\x127"}}},
      {"\\Qa|b\\E", {{3, "a-b|"}}},
      {"x{,2}", {{5, ",2x{}"}}},
      {"^\\ba\\B$", {{1, "a"}}},
      {"", {{0, ""}}},
      {"a|", {{1, "a"}, {0, ""}}},
  };
  for (const auto& [term, expected] : cases) {
    SCOPED_TRACE(term);
    ASSERT_TRUE(CompilePattern(term));
    const auto branches = BranchesOf(term);
    ASSERT_EQ(branches.size(), expected.size());
    for (std::size_t j = 0; j < branches.size(); ++j) {
      EXPECT_EQ(branches[j].shortest, expected[j].first) << "alternative " << j;
      EXPECT_EQ(Bytes(branches[j].ascii), expected[j].second) << "alternative " << j;
    }
  }
}

TEST(RoomyPattern, GivesALargeProgramABudgetSizedToIt) {
  auto lean = CompilePattern("^ada");
  ASSERT_TRUE(lean);
  const RE2* const kept = lean->get();
  EXPECT_EQ(RoomyPattern(std::move(*lean)).get(), kept);

  auto large = CompilePattern("\\pL{20}|q$");
  ASSERT_TRUE(large);
  ASSERT_GT((*large)->ProgramSize(), kLeanProgram);
  const auto roomy = RoomyPattern(std::move(*large));
  EXPECT_EQ(roomy->options().max_mem(), kBudgetPerInstruction * roomy->ProgramSize());
  EXPECT_TRUE(RE2::PartialMatch("xq", *roomy));
  EXPECT_FALSE(RE2::PartialMatch("qx", *roomy));
}

}  // namespace
}  // namespace models
