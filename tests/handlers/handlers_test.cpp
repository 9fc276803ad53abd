// Login and References in-process, over a small directory of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/handlers/banner.hpp"
#include "internal/handlers/beside_the_loop.hpp"
#include "internal/handlers/login.hpp"
#include "internal/handlers/references.hpp"
#include "internal/http/api/response_writer.hpp"
#include "internal/models/user.hpp"
#include "tests/handlers/bad_bodies.hpp"
#include "tests/support/request_builder.hpp"

namespace handlers {
namespace {

using test_support::BuiltRequest;

// Built once, on first use, from plain passwords, so replies carry the stored form (alice's shows
// as dvuklyshuk). It holds two entries, few enough that the handlers answer inline.
const models::Users& Directory() {
  static const models::Users users = models::Users::FromPlainPasswords({
      {"alice", "wonderland", "tokAlice01"},
      {"bob", "builder", "tokBob0002"},
  });
  return users;
}

// `type` is empty when the handler set no Content-Type.
struct Answer {
  int status;
  std::string type;
  std::string body;
};

// Runs a handler on a fresh writer, finishes it, and reads status, Content-Type and body. It is a
// template so that Login, References and Banner all fit.
template <class Handler>
Answer Call(const Handler& handler, const BuiltRequest& request) {
  http::ResponseWriter writer;
  handler(writer, request.View());
  const http::Reply reply = writer.Finish({});
  return {reply.status, std::string(writer.Headers().Get("Content-Type")), std::string(reply.body)};
}

Answer LoginWith(std::string_view body, std::string_view method = "POST") {
  return Call(Login(Directory()), BuiltRequest(method, "/login", {}, body));
}

// The default is bob's token; passing "" sends an empty Authorization header.
Answer ReferencesWith(std::string_view body, std::string_view authorization = "Bearer tokBob0002") {
  return Call(References(Directory()), BuiltRequest("POST", "/references", {{"Authorization", authorization}}, body));
}

// The end-to-end table again, checked here at the handler, without a server.
TEST(Handlers, RefuseEveryUnreadableBodyWithTheirOwnReply) {
  for (const auto& bad : test_support::kBadBodies) {
    SCOPED_TRACE(bad.name);
    const Answer login = LoginWith(test_support::BodyFor(bad, "username", "password"));
    EXPECT_EQ(login.status, 400);
    EXPECT_EQ(login.body, "Bad Request\n");
    const Answer references = ReferencesWith(test_support::BodyFor(bad, "term", "entity"));
    EXPECT_EQ(references.status, 400);
    EXPECT_EQ(references.body, "Bad Request, entity and term keys required\n");
  }
}

TEST(Handlers, AnswerFromTheDirectoryTheyWereGiven) {
  const Answer token = LoginWith(R"({"username":"bob","password":"builder"})");
  EXPECT_EQ(token.status, 200);
  EXPECT_EQ(token.type, "application/json");
  EXPECT_EQ(token.body, "{\"username\":\"bob\",\"token\":\"tokBob0002\"}\n");

  const Answer found = ReferencesWith(R"({"entity":"users","term":"^a"})", "bearer tokAlice01");
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.type, "");  // left to the server's sniffing
  EXPECT_EQ(found.body, "[{\"username\":\"alice\",\"data\":\"dvuklyshuk\"}]\n");

  // A directory of their own: the process-wide one is empty here.
  EXPECT_TRUE(models::AuthorizedUsers.Empty());
  const models::Users none;
  EXPECT_EQ(Call(Login(none), BuiltRequest("POST", "/login", {}, R"({"username":"bob","password":"builder"})")).status,
            401);
}

// Without an admitted token the body is never parsed: "{{" gets 401, and 400 only once the token
// admits it.
TEST(Handlers, ReferencesReadsNoBodyBeforeTheTokenAdmitsIt) {
  EXPECT_EQ(ReferencesWith("{{", "Bearer nope").status, 401);
  EXPECT_EQ(ReferencesWith("{{", "Bearer tokBob0002").status, 400);
  EXPECT_EQ(ReferencesWith("{{", "").status, 401);
}

// A directory large enough that the handlers' walks would hold up their event loop.
const models::Users& LargeDirectory() {
  // Sized to the larger of the two thresholds, so both handlers defer. Entry i is user i, secret i
  // and token i.
  static const models::Users users = [] {
    models::Users::Builder builder;
    for (std::size_t i = 0; i < std::max(kLongLookupFrom, kLongSearchFrom); ++i) {
      const std::string n = std::to_string(i);
      builder.Add("user" + n, "secret" + n, "token" + n);
    }
    return std::move(builder).Build();
  }();
  return users;
}

// There the handlers leave their work to the server; done there it answers as the handler
// would, and once stopped (the client has gone) it finds nothing.
TEST(Handlers, OnALargeDirectoryTheWalksAreLeftToTheServer) {
  // The last entry, so a walk goes to the end of the directory.
  const std::string last = std::to_string(LargeDirectory().Size() - 1);
  const struct {
    std::function<void(http::ResponseWriter&, const http::Request&)> handler;
    BuiltRequest request;
    std::string body;
  } cases[] = {
      {Login(LargeDirectory()),
       BuiltRequest("POST", "/login", {}, R"({"username":"user)" + last + R"(","password":"secret)" + last + R"("})"),
       R"({"username":"user)" + last + R"(","token":"token)" + last + "\"}\n"},
      {References(LargeDirectory()),
       BuiltRequest("POST", "/references", {{"Authorization", "Bearer token" + last}},
                    R"({"entity":"users","term":"^user)" + last + R"($"})"),
       R"([{"username":"user)" + last + R"(","data":")" + models::StoredPassword("secret" + last) + "\"}]\n"},
  };
  for (const auto& c : cases) {
    // Each case runs once with a live stop token and once with one already stopped.
    for (const bool stopped : {false, true}) {
      http::ResponseWriter writer;
      c.handler(writer, c.request.View());
      // The handler leaves its work on the writer instead of answering.
      ASSERT_TRUE(writer.Deferred());
      std::stop_source stop;
      if (stopped) stop.request_stop();
      // The test runs the deferred work itself, with writer, request and stop token, as the server
      // would.
      writer.TakeDeferred()(writer, c.request.View(), stop.get_token());
      const http::Reply reply = writer.Finish({});
      if (stopped) {
        // When stopped, any status but 200.
        EXPECT_NE(reply.status, 200);
      } else {
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.body);
      }
    }
  }
  // Not on a small one.
  http::ResponseWriter writer;
  const Login small(Directory());
  small(writer, BuiltRequest("POST", "/login", {}, R"({"username":"bob","password":"builder"})").View());
  // The two-entry directory is answered inline.
  EXPECT_FALSE(writer.Deferred());
}

TEST(Handlers, BannerIgnoresTheRequest) {
  // Any method, path, headers or body gives the same banner, with no Content-Type set.
  const Answer banner = Call(Banner, BuiltRequest("DELETE", "/x?y", {{"Content-Type", "application/json"}}, "{}"));
  EXPECT_EQ(banner.status, 200);
  EXPECT_EQ(banner.type, "");
  EXPECT_EQ(banner.body, "dornavelt\n");
}

}  // namespace
}  // namespace handlers
