/*
 * Runs requests through the shared test route table and checks status, Location, Content-Type,
 * body and persistence. Serve builds a request from a method and target, lets the router fill a
 * ResponseWriter, and finishes it with a default ReplyTo. The cases cover exact matching of
 * decoded paths with a catch-all, 301 redirects for unclean paths that keep the query, and answers
 * to the asterisk target.
 */
#include "internal/http/routing/router.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/http/test_routes.hpp"
#include "tests/support/request_builder.hpp"

namespace http {
namespace {

struct Served {
  int status;
  std::string location;
  std::string type;
  std::string body;
  bool keep;
};

// The router is built once, on the first call, and reused by every test. Location and Content-Type
// are read back from the writer's headers after Finish.
Served Serve(std::string_view method, std::string_view target) {
  static const Router router = testing::MakeTestRouter();
  ResponseWriter writer;
  router.Serve(writer, test_support::BuiltRequest(method, target).View());
  const Reply reply = writer.Finish({});
  return {reply.status, std::string(writer.Headers().Get("Location")),
          std::string(writer.Headers().Get("Content-Type")), std::string(reply.body), reply.keep_alive()};
}

// Matching ignores the method's case but not the path's. It percent-decodes before comparing and
// wants an exact path, with no trailing slash. An absolute-form target is matched by its path, and
// CONNECT targets are never redirected, so they fall to the catch-all.
TEST(Router, MatchesExactDecodedPathsElseTheCatchAll) {
  const struct {
    std::string_view method;
    std::string_view target;
    std::string_view body;
  } cases[] = {
      {"GET", "/", "dornavelt\n"},
      {"POST", "/some/other/path?x=1", "dornavelt\n"},
      {"GET", "/login", "login\n"},
      {"post", "/login?x=1", "login\n"},
      {"GET", "/%6Cogin", "login\n"},
      {"GET", "/login/", "dornavelt\n"},
      {"GET", "/Login", "dornavelt\n"},
      {"GET", "/references", "references\n"},
      {"GET", "/references/", "dornavelt\n"},
      {"GET", "/references/x", "dornavelt\n"},
      {"GET", "http://host/login?x", "login\n"},
      {"CONNECT", "//login", "dornavelt\n"},
      {"CONNECT", "host:443", "dornavelt\n"},
  };
  for (const auto& c : cases) {
    const Served served = Serve(c.method, c.target);
    EXPECT_EQ(served.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(served.body, c.body) << c.method << " " << c.target;
    EXPECT_TRUE(served.keep);
  }
}

// The query is kept, but an empty "?" is dropped. A target without a leading slash gains one, and
// bytes outside ASCII come back percent-encoded in uppercase hex.
TEST(Router, RedirectsUncleanPathsWithTheirQuery) {
  const struct {
    std::string_view target;
    std::string_view location;
  } cases[] = {
      {"//login", "/login"},
      {"/a/../login", "/login"},
      {"/./", "/"},
      {"/x/..?a=1", "/?a=1"},
      {"/x/..?", "/"},
      {"/a/./", "/a/"},
      {"login", "/login"},
      {"http://host", "/"},
      {"http://host/a/../b?q", "/b?q"},
      {"/\xC3\xA9//?\xFF", "/%C3%A9/?%FF"},
  };
  for (const auto& c : cases) {
    const Served served = Serve("GET", c.target);
    EXPECT_EQ(served.status, 301) << c.target;
    EXPECT_EQ(served.location, c.location) << c.target;
    EXPECT_EQ(served.type, "text/html; charset=utf-8");
    EXPECT_EQ(served.body, "<a href=\"" + std::string(c.location) + "\">Moved Permanently</a>.\n");
  }
}

// HEAD still builds the body into the reply. Other methods, including lowercase "get", get the 301
// and Location with no type and no body.
TEST(Router, RedirectBodyIsForGetAndHeadOnly) {
  const Served head = Serve("HEAD", "//login");
  EXPECT_EQ(head.type, "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "<a href=\"/login\">Moved Permanently</a>.\n");  // the server sends none of it
  for (const std::string_view method : {"POST", "PUT", "OPTIONS", "get"}) {
    const Served served = Serve(method, "//login");
    EXPECT_EQ(served.status, 301);
    EXPECT_EQ(served.location, "/login");
    EXPECT_EQ(served.type, "");
    EXPECT_EQ(served.body, "");
  }
}

// The link is escaped for HTML: angle brackets and ampersand by name, quotes by numeric reference.
TEST(Router, EscapesTheLinkForHtml) {
  EXPECT_EQ(Serve("GET", "//<b>?x=\"&'").body, "<a href=\"/&lt;b&gt;?x=&#34;&amp;&#39;\">Moved Permanently</a>.\n");
}

// OPTIONS * is answered with an empty 200. Any other method on * gets an empty 400 and the
// connection is not kept.
TEST(Router, AnswersTheAsteriskTargetItself) {
  const Served options = Serve("OPTIONS", "*");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.body, "");
  EXPECT_TRUE(options.keep);
  const Served get = Serve("GET", "*");
  EXPECT_EQ(get.status, 400);
  EXPECT_EQ(get.body, "");
  EXPECT_FALSE(get.keep);
}

}  // namespace
}  // namespace http
