/*
 * Tests the directory type, which keeps entries in the order given, duplicates included, and
 * stores each password only in rotated form. GetToken returns the token of the first entry whose
 * name and password both match, and IsAuthorized compares whole tokens. Search and Matches run one
 * compiled term over every name and return, in directory order, copies and positions respectively.
 * The last tests pin the limit on group nesting and show that GroupNesting counts only parentheses
 * that open groups.
 */
#include "internal/models/user.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/models/pattern.hpp"

namespace models {
namespace {

// Usernames in result order, for comparing with a case's expected list.
std::vector<std::string> NamesOf(const std::vector<User>& users) {
  std::vector<std::string> names;
  for (const auto& user : users) names.push_back(user.Username);
  return names;
}

// Each test gets a fresh fixture; the repeated ann entries, the empty name and password, and the
// name holding a line feed drive the first-match, empty-input and line-anchor cases.
class DirectoryTest : public ::testing::Test {
 protected:
  // Plain passwords here; the directory holds them rotated.
  const Users users = Users::FromPlainPasswords({
      {"ann", "pw1", "tokA"},
      {"bob", "secret", "tokB"},
      {"ann", "other", "tokC"},
      {"ann", "pw1", "tokD"},
      {"", "", "tokEmpty"},
      {"carl", "g", "tokG"},
      {"Anna", "x", "tokAnna"},
      {"x\ny", "x", "tokLF"},
  });
};

TEST_F(DirectoryTest, HoldsPasswordsOnlyInStoredForm) {
  ASSERT_EQ(users.Size(), 8u);
  // The expected value moves each letter seven places and wraps around: s becomes z, e becomes l
  // and t becomes a, so secret becomes zljyla.
  EXPECT_EQ(users.Entry(1).Password, "zljyla");
  EXPECT_EQ(users.Entry(1).Password, StoredPassword("secret"));
  // An empty password stays empty.
  EXPECT_EQ(users.Entry(4).Password, "");
}

struct LoginCase {
  std::string username;
  std::string password;
  std::string token;  // empty: "User not found"
};

TEST_F(DirectoryTest, GetTokenFindsTheFirstEntryWithNameAndPassword) {
  const std::vector<LoginCase> cases = {
      {"ann", "pw1", "tokA"},    // the first of two identical entries, every time
      {"ann", "other", "tokC"},  // a shared name: the password decides
      {"bob", "secret", "tokB"},
      {"ann", "wrong", ""},
      {"nobody", "pw1", ""},
      {"bob", "Secret", ""},   // letter case matters
      {"bob", "secret ", ""},  // nothing is trimmed
      {"ann ", "pw1", ""},
      {"carl", "g", "tokG"},
      {"carl", "\xC3\xA9", "tokG"},  // é lands where the rotation sends g
      {"carl", "h", ""},             // ASCII letters match only themselves
      {"", "", "tokEmpty"},
      {"", "x", ""},
      {"ann", "", ""},
  };
  // A case with an empty token expects kUserNotFound with the message User not found, whether the
  // name is absent or the password is wrong.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.username + " / " + c.password);
    const auto got = users.GetToken(c.username, c.password);
    if (c.token.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), errors::Errc::kUserNotFound);
      EXPECT_EQ(got.error().message(), "User not found");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.token);
    }
  }
}

TEST_F(DirectoryTest, IsAuthorizedComparesTokensByteForByte) {
  EXPECT_TRUE(users.IsAuthorized("tokB"));
  EXPECT_TRUE(users.IsAuthorized("tokEmpty"));
  // A token passes neither with another letter case, nor as a prefix or extension, nor with
  // surrounding spaces or a line feed.
  for (const std::string token : {"TOKB", "tokb", "tok", "tokBB", " tokB", "tokB ", "", "tokB\n"}) {
    EXPECT_FALSE(users.IsAuthorized(token)) << '"' << token << '"';
  }
  // An empty token passes only where some entry holds one: the fixture has none, so the empty
  // token fails above, while this one-entry directory accepts it.
  EXPECT_TRUE(Users::FromPlainPasswords({{"u", "p", ""}}).IsAuthorized(""));
}

struct SearchCase {
  std::string term;
  std::vector<std::string> names;
};

TEST_F(DirectoryTest, SearchGivesMatchingEntriesInDirectoryOrder) {
  // For example, a gives the three ann entries, carl and Anna, but not bob, the empty name or the
  // name with the line feed.
  const std::vector<SearchCase> cases = {
      {"", {"ann", "bob", "ann", "ann", "", "carl", "Anna", "x\ny"}},
      {"a", {"ann", "ann", "ann", "carl", "Anna"}},
      {"A", {"Anna"}},
      {"^ann$", {"ann", "ann", "ann"}},
      {"^A", {"Anna"}},
      {"^$", {""}},
      {"zzz", {}},
      {"\\bann\\b", {"ann", "ann", "ann"}},
      {"(?i)^ann", {"ann", "ann", "ann", "Anna"}},
      {"^y", {}},  // ^ only at the very start
      {"x$", {}},  // $ only at the very end
      {"(?m)^y", {"x\ny"}},
      {"x.y", {}},  // dot stops at a line feed
      {"(?s)x.y", {"x\ny"}},
      {"x[^a]y", {"x\ny"}},  // negated classes and \s take it
      {"x\\sy", {"x\ny"}},
      {"\\pL\\pL\\pL\\pL", {"carl", "Anna"}},
      {"a*", {"ann", "bob", "ann", "ann", "", "carl", "Anna", "x\ny"}},  // an empty match counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term);
    const auto got = users.Search(c.term);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(NamesOf(*got), c.names);
  }
}

TEST_F(DirectoryTest, MatchesGivesThePlacesOfWhatSearchCopies) {
  for (const std::string term : {"", "a", "^ann$", "zzz", "x\\sy"}) {
    SCOPED_TRACE(term);
    // Matches gives strictly increasing indices, and the copy at position k carries the same token
    // as the entry at index k.
    const auto places = users.Matches(term);
    const auto copies = users.Search(term);
    ASSERT_TRUE(places && copies);
    ASSERT_EQ(places->size(), copies->size());
    for (std::size_t k = 0; k < places->size(); ++k) {
      EXPECT_EQ(users.Entry((*places)[k]).Token, (*copies)[k].Token);
      if (k > 0) {
        EXPECT_LT((*places)[k - 1], (*places)[k]);
      }
    }
  }
  // A term that does not compile fails in Matches too.
  EXPECT_FALSE(users.Matches("("));
}

TEST_F(DirectoryTest, SearchGivesWholeCopies) {
  const auto got = users.Search("^bob$");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Username, "bob");
  // The copy holds the stored password, not the plain one.
  EXPECT_EQ((*got)[0].Password, "zljyla");
  EXPECT_EQ((*got)[0].Token, "tokB");
}

TEST_F(DirectoryTest, SearchRefusesPatternsThatDoNotCompile) {
  for (const std::string term : {"(", "a)", "[a", "a{1001}", "(?<=a)", "\\"}) {
    SCOPED_TRACE(term);
    const auto got = users.Search(term);
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().message().empty());
  }
  // The engine's own error reaches the caller unchanged.
  EXPECT_EQ(users.Search("(").error(), boost::system::error_code(RE2::ErrorMissingParen, PatternCategory()));
}

// Wraps a in depth pairs of parentheses: Nested(2) is ((a)).
std::string Nested(std::size_t depth) { return std::string(depth, '(') + "a" + std::string(depth, ')'); }

TEST_F(DirectoryTest, SearchRefusesNestingDeeperThanTheLimit) {
  const auto deepest = users.Search(Nested(kMaxGroupNesting));
  ASSERT_TRUE(deepest);
  // Five names contain a: the three ann entries, carl and Anna.
  EXPECT_EQ(deepest->size(), 5u);

  const auto over = users.Search(Nested(kMaxGroupNesting + 1));
  ASSERT_FALSE(over);
  // One level past the limit fails, with a message that mentions nesting.
  EXPECT_NE(over.error().message().find("nesting"), std::string::npos);

  // Parentheses that are literals do not count.
  const std::string many(kMaxGroupNesting + 1, '(');
  EXPECT_TRUE(users.Search("\\Q" + many + "\\E"));
  EXPECT_TRUE(users.Search("[" + many + "]"));
  // Nor does a flag setting inside the deepest group: it opens no group of its own.
  const std::string flagged = std::string(kMaxGroupNesting, '(') + "(?i)A" + std::string(kMaxGroupNesting, ')');
  EXPECT_TRUE(users.Search(flagged));
}

TEST(GroupNesting, CountsOnlyParenthesesThatOpenGroups) {
  // The expected values are the deepest level reached, not a count of groups: ((a))(b) gives 2. A
  // close with no open group does not lower the depth, so )( gives 1. Escaped, quoted and
  // bracketed parentheses, \x{28}, flag settings such as (?i) and the empty (?) add nothing, while
  // (?:, (?P< and (?i: groups each add a level.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 0},
      {"a", 0},
      {"(a)", 1},
      {"((a))(b)", 2},
      {"(?:(?P<n>a))", 2},
      {"(?i)(a)", 1},
      {")(", 1},
      {"\\(\\(a", 0},
      {"\\\\(a)", 1},
      {"[(]", 0},
      {"[]()]", 0},
      {"[^](]", 0},
      {"[\\](](a)", 1},
      {"[[:alpha:](]", 0},
      {"[[:x(]", 0},
      {"\\Q((\\E(a)", 1},
      {"\\Q\\\\E(a)", 1},
      {"\\Q((", 0},
      {"\\x{28}", 0},
      {"((?i)a)", 1},
      {"((?s-m)a)", 1},
      {"((?i:a))", 2},
      {"(?)", 0},  // an empty flag setting
      {"(?<n>a)", 1},
      {"(?i:(?<n>(a)))", 3},
      {"[!-[:](a):]", 1},  // the class is [!-[:]
      {"[\\d-[:alpha:](]", 0},
  };
  for (const auto& [pattern, depth] : cases) EXPECT_EQ(GroupNesting(pattern), depth) << pattern;
}

}  // namespace
}  // namespace models
