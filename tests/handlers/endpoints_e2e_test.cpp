/*
 * Starts the server binary against a temporary users file and compares whole raw HTTP exchanges,
 * byte for byte with the Date masked, against replies built by the helpers below. The fixture
 * starts one server for the suite, and each TEST_F sends its requests to it. Each case table lists
 * the failures in the order the endpoints check them, so a request bad in two ways shows which
 * check comes first. The framing and start-up tests start their own server or process, each with a
 * users file of its own.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/handlers/bad_bodies.hpp"
#include "tests/support/chunked.hpp"
#include "tests/support/e2e.hpp"

namespace {

// Passwords rotate by 7: wonderland -> dvuklyshuk, builder -> ibpskly, second -> zljvuk.
constexpr std::string_view kDirectory = R"([
  {"username": "alice", "password": "wonderland", "token": "tokAlice01"},
  {"username": "bob", "password": "builder", "token": "tokBob0002"},
  {"username": "alice", "password": "second", "token": "tokAlice02"},
  {"username": "<b>&\"q\"\tx/\u00e9", "password": "Zz9!", "token": "tokEscape3"}
])";

// Bob's token in kDirectory, which ReferencesRaw sends by default so that requests get past the
// token check unless a test passes another.
constexpr std::string_view kToken = "tokBob0002";

std::string RawRequest(std::string_view method, std::string_view path, std::string_view headers,
                       std::string_view body) {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Tests pass other methods here to reach the 405 reply.
std::string LoginRaw(std::string_view body, std::string_view method = "POST") {
  return RawRequest(method, "/login", "", body);
}

// This always sends an Authorization header with the Bearer scheme, so tests of a missing or
// malformed header call RawRequest themselves.
std::string ReferencesRaw(std::string_view body, std::string_view authorization = kToken,
                          std::string_view method = "POST") {
  return RawRequest(method, "/references", "Authorization: Bearer " + std::string(authorization) + "\r\n", body);
}

// The term is spliced in without JSON escaping, so callers pass text already escaped. "\\\\t"
// becomes \\t in JSON, which decodes to a backslash and a t, and the pattern engine reads that as
// a tab.
std::string SearchBody(std::string_view term) { return R"({"entity":"users","term":")" + std::string(term) + "\"}"; }

// A reply whose body fits the server's buffer, as it arrives with the Date masked.
std::string ReplyText(std::string_view status, std::string_view headers, std::string_view body, bool head = false) {
  // Content-Length keeps the body's size even for a HEAD reply, which leaves the body out. The
  // Date line comes after the given headers, where the server writes it.
  return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(headers) +
         "Date: <date>\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         (head ? "" : std::string(body));
}

// Error replies are plain text with nosniff, and the message gets a line feed appended.
std::string ErrorReplyText(std::string_view status, std::string_view message, bool head = false) {
  return ReplyText(status, "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n",
                   std::string(message) + "\n", head);
}

// Login answers are typed as JSON.
std::string JsonReply(std::string_view body) { return ReplyText("200 OK", "Content-Type: application/json\r\n", body); }
// References answers arrive as text/plain.
std::string TextReply(std::string_view body) {
  return ReplyText("200 OK", "Content-Type: text/plain; charset=utf-8\r\n", body);
}

// `head` goes to Exchange for HEAD requests, whose reply carries a Content-Length but no body.
struct Case {
  std::string name;
  std::string raw;
  std::string expected;
  bool head = false;
};

class EndpointsTest : public ::testing::Test {
 protected:
  // The file is made first because the server's environment names its path.
  static void SetUpTestSuite() {
    directory_ = std::make_unique<e2e::TempFile>(kDirectory);
    server_ = std::make_unique<e2e::Server>(DORNAVELT_BINARY, e2e::Environment{{"USERS_FILE", directory_->Path()}});
  }
  static void TearDownTestSuite() {
    // The server is reset before the file, so the process stops before the file it reads is
    // removed.
    server_.reset();
    directory_.reset();
  }

  static std::string Exchange(std::string_view raw, bool head = false) { return server_->Exchange(raw, head); }

  static void ExpectAll(const std::vector<Case>& cases) {
    // Each mismatch is reported with its case's name.
    for (const auto& c : cases) EXPECT_EQ(Exchange(c.raw, c.head), c.expected) << c.name;
  }

  static std::unique_ptr<e2e::TempFile> directory_;
  static std::unique_ptr<e2e::Server> server_;
};

std::unique_ptr<e2e::TempFile> EndpointsTest::directory_;
std::unique_ptr<e2e::Server> EndpointsTest::server_;

// The method is checked before the body, so a good body still gets 405, and a lower-case "post" is
// not POST. A body that parses but lacks the fields or does not match gets 401, as does bob's
// stored form sent as the password.
TEST_F(EndpointsTest, LoginAnswersFailuresInOrder) {
  const std::string good = R"({"username":"bob","password":"builder"})";
  const auto not_allowed = ErrorReplyText("405 Method Not Allowed", "Not Allowed");
  const auto incorrect = ErrorReplyText("401 Unauthorized", "Login or password incorrect");
  ExpectAll({
      {"GET with good body", LoginRaw(good, "GET"), not_allowed},
      {"PUT", LoginRaw(good, "PUT"), not_allowed},
      {"lower-case post", LoginRaw(good, "post"), not_allowed},
      {"HEAD", LoginRaw(good, "HEAD"), ErrorReplyText("405 Method Not Allowed", "Not Allowed", true), true},
      {"null", LoginRaw("null"), incorrect},
      {"empty object", LoginRaw("{}"), incorrect},
      {"name only", LoginRaw(R"({"username":"bob"})"), incorrect},
      {"wrong password", LoginRaw(R"({"username":"bob","password":"Builder"})"), incorrect},
      {"stored form as password", LoginRaw(R"({"username":"bob","password":"ibpskly"})"), incorrect},
      {"unknown name", LoginRaw(R"({"username":"carol","password":"builder"})"), incorrect},
  });
}

TEST_F(EndpointsTest, LoginGivesTheFirstMatchingEntrysToken) {
  ExpectAll({
      {"first alice", LoginRaw(R"({"username":"alice","password":"wonderland"})"),
       JsonReply("{\"username\":\"alice\",\"token\":\"tokAlice01\"}\n")},
      {"second alice", LoginRaw(R"({"username":"alice","password":"second"})"),
       JsonReply("{\"username\":\"alice\",\"token\":\"tokAlice02\"}\n")},
      {"folded keys, unknown keys and trailing bytes",
       LoginRaw(R"({"extra":[1,{"a":null}],"USERNAME":"bob","Password":"builder"} trailing)"),
       JsonReply("{\"username\":\"bob\",\"token\":\"tokBob0002\"}\n")},
      {"escaped name", LoginRaw(R"({"username":"<b>&\"q\"\tx/é","password":"Zz9!"})"),
       JsonReply("{\"username\":\"\\u003cb\\u003e\\u0026\\\"q\\\"\\tx/\xC3\xA9\",\"token\":\"tokEscape3\"}\n")},
  });
}

// The order is method, token, body, entity, then pattern. "bad token before bad body" gives 401,
// and a wrong entity gives 418 even with an uncompilable pattern. Patterns that fail to compile,
// that nest 1001 deep, or that ask for 1001 repetitions get 500.
TEST_F(EndpointsTest, ReferencesAnswersFailuresInOrder) {
  const auto not_allowed = ErrorReplyText("405 Method Not Allowed", "Not Allowed");
  const auto not_authorized = ErrorReplyText("401 Unauthorized", "Not authorized");
  const auto teapot = ErrorReplyText("418 I'm a teapot", "Bad Request");
  const auto server_error = ErrorReplyText("500 Internal Server Error", "Server Error");
  const auto good = SearchBody("");
  // The header lines are passed whole, and an empty body argument falls back to `good`.
  const auto with_header = [&good](std::string_view header, std::string_view body = {}) {
    return RawRequest("POST", "/references", header, body.empty() ? std::string_view(good) : body);
  };
  // 1001 opening then 1001 closing parentheses.
  const std::string deep = std::string(1001, '(') + std::string(1001, ')');
  ExpectAll({
      {"GET", ReferencesRaw(good, kToken, "GET"), not_allowed},
      {"lower-case post", ReferencesRaw(good, kToken, "post"), not_allowed},
      {"HEAD", ReferencesRaw(good, kToken, "HEAD"), ErrorReplyText("405 Method Not Allowed", "Not Allowed", true),
       true},
      {"no header", with_header(""), not_authorized},
      {"empty header", with_header("Authorization:\r\n"), not_authorized},
      {"scheme alone", with_header("Authorization: Bearer\r\n"), not_authorized},
      {"scheme and blanks", with_header("Authorization: bearer   \r\n"), not_authorized},
      {"no space", with_header("Authorization: Bearer" + std::string(kToken) + "\r\n"), not_authorized},
      {"other scheme", with_header("Authorization: Basic " + std::string(kToken) + "\r\n"), not_authorized},
      {"two spaces", with_header("Authorization: Bearer  " + std::string(kToken) + "\r\n"), not_authorized},
      {"token in other case", ReferencesRaw(good, "TOKBOB0002"), not_authorized},
      {"token with more", ReferencesRaw(good, "tokBob0002x"), not_authorized},
      {"token with less", ReferencesRaw(good, "tokBob000"), not_authorized},
      {"first header wins", with_header("Authorization: Bearer nope\r\nAuthorization: Bearer tokBob0002\r\n"),
       not_authorized},
      {"bad token before bad body", ReferencesRaw("{{", "nope"), not_authorized},
      {"null", ReferencesRaw("null"), teapot},
      {"empty object", ReferencesRaw("{}"), teapot},
      {"term only", ReferencesRaw(R"({"term":"a"})"), teapot},
      {"Users", ReferencesRaw(R"({"entity":"Users","term":"a"})"), teapot},
      {"user", ReferencesRaw(R"({"entity":"user","term":"a"})"), teapot},
      {"bad pattern, wrong entity", ReferencesRaw(R"({"entity":"user","term":"("})"), teapot},
      {"bad pattern", ReferencesRaw(SearchBody("(")), server_error},
      {"too deep", ReferencesRaw(SearchBody(deep)), server_error},
      {"repetition too large", ReferencesRaw(SearchBody("a{1001}")), server_error},
  });
}

// The same table goes to both endpoints: login fills %1 and %2 with username and password, and
// references with term and entity. Each endpoint refuses with a 400 carrying its own message.
TEST_F(EndpointsTest, BothRefuseEveryUnreadableBodyWithTheirOwnReply) {
  const auto login_refusal = ErrorReplyText("400 Bad Request", "Bad Request");
  const auto references_refusal = ErrorReplyText("400 Bad Request", "Bad Request, entity and term keys required");
  for (const auto& bad : test_support::kBadBodies) {
    EXPECT_EQ(Exchange(LoginRaw(test_support::BodyFor(bad, "username", "password"))), login_refusal) << bad.name;
    EXPECT_EQ(Exchange(ReferencesRaw(test_support::BodyFor(bad, "term", "entity"))), references_refusal) << bad.name;
  }
}

// The scheme and the header name match without regard to case, the token of any entry is admitted,
// and the first Authorization header decides. The reply still holds only the entries the term
// matches.
TEST_F(EndpointsTest, ReferencesAdmitsEveryFormOfTheBearerScheme) {
  const auto bob = TextReply("[{\"username\":\"bob\",\"data\":\"ibpskly\"}]\n");
  const auto body = SearchBody("^bob$");
  const auto with = [&body](std::string_view headers) { return RawRequest("POST", "/references", headers, body); };
  ExpectAll({
      {"lower case", with("Authorization: bearer tokBob0002\r\n"), bob},
      {"capital", with("Authorization: Bearer tokBob0002\r\n"), bob},
      {"upper case", with("Authorization: BEARER tokBob0002\r\n"), bob},
      {"mixed case", with("Authorization: bEaReR tokBob0002\r\n"), bob},
      {"header name in lower case", with("authorization: Bearer tokBob0002\r\n"), bob},
      {"any entry's token", with("Authorization: Bearer tokEscape3\r\n"), bob},
      {"first header wins", with("Authorization: Bearer tokBob0002\r\nAuthorization: Bearer nope\r\n"), bob},
  });
}

// Matches come in directory order with duplicate names kept, a missing term lists every entry, and
// no match gives an empty array.
TEST_F(EndpointsTest, ReferencesRepliesWithMatchesInDirectoryOrder) {
  ExpectAll({
      {"no match", ReferencesRaw(SearchBody("^carol$")), TextReply("[]\n")},
      {"duplicate names", ReferencesRaw(SearchBody("^alice$")),
       TextReply(R"([{"username":"alice","data":"dvuklyshuk"},{"username":"alice","data":"zljvuk"}])"
                 "\n")},
      {"no term: everything", ReferencesRaw(R"({"entity":"users"})"),
       TextReply(R"([{"username":"alice","data":"dvuklyshuk"},{"username":"bob","data":"ibpskly"},)"
                 R"({"username":"alice","data":"zljvuk"},)"
                 "{\"username\":\"\\u003cb\\u003e\\u0026\\\"q\\\"\\tx/\xC3\xA9\",\"data\":\"Gg9!\"}]\n")},
      {"escapes", ReferencesRaw(SearchBody("\\\\t")),
       TextReply("[{\"username\":\"\\u003cb\\u003e\\u0026\\\"q\\\"\\tx/\xC3\xA9\",\"data\":\"Gg9!\"}]\n")},
  });
}

// A directory whose matches for one term make a reply of exactly the server's buffer
// (2,048 bytes, line feed included) and for another one byte more.
TEST(EndpointsFraming, AReplyOverTheBufferGoesOutChunked) {
  // One match of a name n bytes long with an empty password: 28 + n bytes of JSON.
  const std::string fits = "fits" + std::string(2020 - 4, 'x');
  // With 28 + n bytes per match, n = 2020 gives 2048 bytes and n = 2021 gives 2049.
  const std::string over = "over" + std::string(2021 - 4, 'x');
  // Both entries have empty passwords, so "data" is empty. Token t1 admits the searches, and ^fits
  // and ^over each match one entry.
  const e2e::TempFile directory(R"([{"username":")" + fits + R"(","password":"","token":"t1"},)" + R"({"username":")" +
                                over + R"(","password":"","token":"t2"}])");
  // A server of its own, since the fixture's directory has no such entries.
  e2e::Server server(DORNAVELT_BINARY, {{"USERS_FILE", directory.Path()}});

  const std::string fits_body = R"([{"username":")" + fits +
                                R"(","data":""}])"
                                "\n";
  // Guards the arithmetic above before the exchange relies on it.
  ASSERT_EQ(fits_body.size(), 2048u);
  EXPECT_EQ(server.Exchange(ReferencesRaw(SearchBody("^fits"), "t1")), TextReply(fits_body));

  const std::string over_body = R"([{"username":")" + over +
                                R"(","data":""}])"
                                "\n";
  ASSERT_EQ(over_body.size(), 2049u);
  const auto chunked = server.Exchange(ReferencesRaw(SearchBody("^over"), "t1"));
  const auto head_end = chunked.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  const auto head = chunked.substr(0, head_end + 4);
  // The over-long reply drops Content-Length for Transfer-Encoding: chunked.
  EXPECT_EQ(head,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
  // Chunk lines aside, the body is the JSON text whole.
  const auto body = test_support::Dechunk(std::string_view(chunked).substr(head_end + 4));
  ASSERT_EQ(body.status, test_support::Dechunked::Status::kComplete);
  // Dechunk consumed every byte after the head, so nothing trails the last chunk.
  EXPECT_EQ(body.size, chunked.size() - head_end - 4);
  EXPECT_EQ(body.body, over_body);
}

// An entry with a member the loader does not know stops the process with status 1. Nothing goes to
// stdout, and stderr names the file, the entry and where in the file the member is.
TEST(EndpointsStartUp, ABadUsersFileStopsTheProcessBeforeTheStartLine) {
  const e2e::TempFile directory(R"([{"username":"a","password":"p","token":"t","role":"x"}])");
  // A PORT that cannot be listened on would end the process with status 2 after the start
  // line; the directory is loaded first.
  e2e::Process process(DORNAVELT_BINARY, {{"USERS_FILE", directory.Path()}, {"PORT", "no-such-port"}});
  EXPECT_EQ(process.Wait(), 1);
  // The start line was never written.
  EXPECT_EQ(process.Stdout(), "");
  EXPECT_EQ(process.Stderr(),
            "users file \"" + directory.Path() + "\": entry 1: unknown member \"role\" at line 1, column 45\n");
}

// A (?<name>re) group is accepted. A repetition count of ten digits is refused with 500, like the
// count of 1001 above.
TEST_F(EndpointsTest, ReferencesReadsNamedGroupsInBothSpellingsAndRefusesLongCounts) {
  ExpectAll({
      {"(?<name>re) group", ReferencesRaw(SearchBody("^(?<first>al)ice$")),
       TextReply(R"([{"username":"alice","data":"dvuklyshuk"},{"username":"alice","data":"zljvuk"}])"
                 "\n")},
      {"count of ten digits", ReferencesRaw(SearchBody("b{1000000000}")),
       ErrorReplyText("500 Internal Server Error", "Server Error")},
  });
}

}  // namespace
