/*
 * Tests the path helpers used by routing. CleanPath collapses slashes and resolves dot segments on
 * the still-encoded path. PathNames matches a path to a route pattern after decoding escapes.
 * SplitTarget takes path and query from each request-target form. HasValidEscapes checks percent
 * escapes.
 */
#include "internal/http/routing/path.hpp"

#include <gtest/gtest.h>

#include "internal/http/routing/target.hpp"

namespace http {
namespace {

TEST(CleanPath, FollowsTheCleaningRules) {
  const struct {
    std::string_view path;
    std::string_view clean;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"//login", "/login"},
      {"/a//b///c", "/a/b/c"},
      {"/./", "/"},
      {"/.", "/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/./b", "/a/b"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/../login", "/login"},
      {"/a/b/../../c/", "/c/"},
      {"/../..", "/"},
      {"/../x", "/x"},
      {"/login/", "/login/"},
      {"/x/..", "/"},
      {"/..a/.b/...", "/..a/.b/..."},
      {"/%2E%2E/x", "/%2E%2E/x"},  // cleaning sees the encoded form
  };
  // The rules shown include a leading slash added when absent, repeated slashes merged, ".." never
  // climbing above the root, and a trailing slash kept. Names that only begin with dots stay
  // untouched.
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.path), c.clean) << "path " << c.path;
}

TEST(PathNames, ComparesDecodedSegments) {
  const struct {
    std::string_view path;
    std::string_view pattern;
    bool names;
  } cases[] = {
      {"/login", "/login", true},   {"/%6Cogin", "/login", true}, {"/%6cogin", "/login", true},
      {"/logi%6E", "/login", true}, {"/Login", "/login", false},  {"/login/", "/login", false},
      {"/logins", "/login", false}, {"/log", "/login", false},    {"/a%2Fb", "/a/b", false},
      {"/a/b", "/a/b", true},       {"/%", "/%", true},  // not an escape: compared as it stands
      {"", "/login", false},
  };
  // Escapes decode with either hex case, but the names themselves are compared case-sensitively.
  // "%2F" does not become a segment separator, and a trailing slash or any extra character makes a
  // mismatch.
  for (const auto& c : cases) {
    EXPECT_EQ(PathNames(c.path, c.pattern), c.names) << c.path << " vs " << c.pattern;
  }
}

TEST(SplitTarget, TakesPathAndQueryOfEachForm) {
  const struct {
    std::string_view target;
    std::string_view path;
    std::string_view query;
  } cases[] = {
      {"/a/b?x=1", "/a/b", "x=1"},       {"/a?", "/a", ""},
      {"/a?b?c", "/a", "b?c"},           {"http://host/login?x", "/login", "x"},
      {"HTTPS://host:8080/a", "/a", ""}, {"http://host", "", ""},
      {"http://host?q", "", "q"},        {"host:443", "host:443", ""},
      {"//login", "//login", ""},
  };
  // An absolute form loses its scheme of any case and its authority, while an authority form or a
  // path starting with "//" stays whole. The query begins after the first '?' only.
  for (const auto& c : cases) {
    const TargetParts parts = SplitTarget(c.target);
    EXPECT_EQ(parts.path, c.path) << c.target;
    EXPECT_EQ(parts.query, c.query) << c.target;
  }
}

TEST(HasValidEscapes, NeedsTwoHexDigitsAfterEachPercent) {
  EXPECT_TRUE(HasValidEscapes("/a%20b%7e%7E"));
  EXPECT_TRUE(HasValidEscapes("/plain"));
  EXPECT_FALSE(HasValidEscapes("/a%zz"));
  EXPECT_FALSE(HasValidEscapes("/a%2"));
  EXPECT_FALSE(HasValidEscapes("/a%"));
  // The first percent is followed by '%', not a hex digit, so the string fails even though "%41"
  // after it is valid.
  EXPECT_FALSE(HasValidEscapes("/%%41"));
}

}  // namespace
}  // namespace http
