/*
 * Runs the server binary end to end and checks each reply byte for byte. One server is shared by
 * the whole fixture and reads the temporary users file built from kDirectory. Each case sends a
 * raw request built by the request helpers and compares the whole reply, with its Date masked,
 * against one built by the reply helpers. The cases in a list run in order against that one
 * process. The framing and start-up tests start their own server or process with a directory of
 * their own.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// Bob's token is the default for references(), so that cases probing later checks get past
// authorization.
constexpr std::string_view kToken = "tokBob0002";

// Content-Length always matches the body, so an empty body sends "Content-Length: 0". Each header
// passed in must end in CRLF of its own, because the headers are spliced in just before
// Content-Length.
std::string request(std::string_view method, std::string_view path, std::string_view headers, std::string_view body) {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string login(std::string_view body, std::string_view method = "POST") {
  return request(method, "/login", "", body);
}

// One space always follows "Bearer", so a bad `authorization` exercises the token comparison only;
// spacing and scheme variants are built with request() directly.
std::string references(std::string_view body, std::string_view authorization = kToken,
                       std::string_view method = "POST") {
  return request(method, "/references", "Authorization: Bearer " + std::string(authorization) + "\r\n", body);
}

// The term is spliced in unescaped, so callers pass JSON text. For example, the C++ literal
// "\\\\t" is the JSON \\t, which decodes to the pattern \t and matches the tab in the escaped
// entry's name.
std::string searchBody(std::string_view term) { return R"({"entity":"users","term":")" + std::string(term) + "\"}"; }

// A reply whose body fits the server's buffer, as it arrives with the Date masked.
std::string reply(std::string_view status, std::string_view headers, std::string_view body, bool head = false) {
  // Headers are expected in this order: the caller's, then Date, then Content-Length. With `head`
  // the length still counts the body, but the body itself is left out, as in a reply to HEAD.
  return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(headers) +
         "Date: <date>\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         (head ? "" : std::string(body));
}

// A newline is added to the message and counted in the length: "Not Allowed" gives Content-Length
// 12.
std::string errorReply(std::string_view status, std::string_view message, bool head = false) {
  return reply(status, "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n",
               std::string(message) + "\n", head);
}

std::string jsonReply(std::string_view body) { return reply("200 OK", "Content-Type: application/json\r\n", body); }
std::string textReply(std::string_view body) {
  return reply("200 OK", "Content-Type: text/plain; charset=utf-8\r\n", body);
}

// `name` labels a failed expectation, and `head` is passed with the request to Exchange for the
// HEAD cases.
struct Case {
  std::string name;
  std::string raw;
  std::string expected;
  bool head = false;
};

class EndpointsTest : public ::testing::Test {
 protected:
  // The file must exist before the server starts, since its path reaches the server through
  // USERS_FILE. Doing this once per suite means every TEST_F talks to the same process.
  static void SetUpTestSuite() {
    directory_ = std::make_unique<e2e::TempFile>(kDirectory);
    server_ = std::make_unique<e2e::Server>(DORNAVELT_BINARY, e2e::Environment{{"USERS_FILE", directory_->Path()}});
  }
  // The server goes first, so the process ends before the file it read is removed.
  static void TearDownTestSuite() {
    server_.reset();
    directory_.reset();
  }

  static std::string exchange(std::string_view raw, bool head = false) { return server_->Exchange(raw, head); }

  // EXPECT rather than ASSERT, so every case runs and each mismatch is reported under its case
  // name.
  static void expectAll(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(exchange(c.raw, c.head), c.expected) << c.name;
  }

  static std::unique_ptr<e2e::TempFile> directory_;
  static std::unique_ptr<e2e::Server> server_;
};

std::unique_ptr<e2e::TempFile> EndpointsTest::directory_;
std::unique_ptr<e2e::Server> EndpointsTest::server_;

// The checks come in this order: method (405 even with a good body, and "post" in lower case
// counts as a different method), then a JSON object with string fields (400), then the credentials
// (401). "null" and "{}" parse but name no user, so they get 401, not 400.
TEST_F(EndpointsTest, LoginAnswersFailuresInOrder) {
  const std::string good = R"({"username":"bob","password":"builder"})";
  const auto notAllowed = errorReply("405 Method Not Allowed", "Not Allowed");
  const auto badRequest = errorReply("400 Bad Request", "Bad Request");
  const auto incorrect = errorReply("401 Unauthorized", "Login or password incorrect");
  expectAll({
      {"GET with good body", login(good, "GET"), notAllowed},
      {"PUT", login(good, "PUT"), notAllowed},
      {"lower-case post", login(good, "post"), notAllowed},
      {"HEAD", login(good, "HEAD"), errorReply("405 Method Not Allowed", "Not Allowed", true), true},
      {"empty body", login(""), badRequest},
      {"blanks", login(" \r\n\t"), badRequest},
      {"not JSON", login("username=bob"), badRequest},
      {"cut object", login(R"({"username":"bob","password":"builder")"), badRequest},
      {"string", login(R"("bob")"), badRequest},
      {"number", login("42"), badRequest},
      {"array", login(R"(["bob","builder"])"), badRequest},
      {"number for a field", login(R"({"username":"bob","password":1})"), badRequest},
      {"object for a field", login(R"({"username":{},"password":"builder"})"), badRequest},
      {"null", login("null"), incorrect},
      {"empty object", login("{}"), incorrect},
      {"name only", login(R"({"username":"bob"})"), incorrect},
      {"wrong password", login(R"({"username":"bob","password":"Builder"})"), incorrect},
      {"stored form as password", login(R"({"username":"bob","password":"ibpskly"})"), incorrect},
      {"unknown name", login(R"({"username":"carol","password":"builder"})"), incorrect},
  });
}

// Of the two alice entries, the password chooses the token. Keys match in any case, unknown keys
// are skipped and bytes after the object are ignored. The reply escapes <, >, &, the quote and the
// tab, but leaves / and é as UTF-8 bytes.
TEST_F(EndpointsTest, LoginGivesTheFirstMatchingEntrysToken) {
  expectAll({
      {"first alice", login(R"({"username":"alice","password":"wonderland"})"),
       jsonReply("{\"username\":\"alice\",\"token\":\"tokAlice01\"}\n")},
      {"second alice", login(R"({"username":"alice","password":"second"})"),
       jsonReply("{\"username\":\"alice\",\"token\":\"tokAlice02\"}\n")},
      {"folded keys, unknown keys and trailing bytes",
       login(R"({"extra":[1,{"a":null}],"USERNAME":"bob","Password":"builder"} trailing)"),
       jsonReply("{\"username\":\"bob\",\"token\":\"tokBob0002\"}\n")},
      {"escaped name", login(R"({"username":"<b>&\"q\"\tx/é","password":"Zz9!"})"),
       jsonReply("{\"username\":\"\\u003cb\\u003e\\u0026\\\"q\\\"\\tx/\xC3\xA9\",\"token\":\"tokEscape3\"}\n")},
  });
}

// The order here is method, then token, then body shape (400), then an entity of exactly "users"
// (418), then compiling the pattern (500). "bad token before bad body" shows authorization comes
// before parsing, and "bad pattern, wrong entity" shows the entity is checked before the pattern.
TEST_F(EndpointsTest, ReferencesAnswersFailuresInOrder) {
  const auto notAllowed = errorReply("405 Method Not Allowed", "Not Allowed");
  const auto notAuthorized = errorReply("401 Unauthorized", "Not authorized");
  const auto badRequest = errorReply("400 Bad Request", "Bad Request, entity and term keys required");
  const auto teapot = errorReply("418 I'm a teapot", "Bad Request");
  const auto serverError = errorReply("500 Internal Server Error", "Server Error");
  const auto good = searchBody("");
  const auto withHeader = [&good](std::string_view header, std::string_view body = {}) {
    return request("POST", "/references", header, body.empty() ? std::string_view(good) : body);
  };
  // A well-formed pattern nested 1001 groups deep, which the server refuses with 500, as it does
  // the count of 1001 in "a{1001}".
  const std::string deep = std::string(1001, '(') + std::string(1001, ')');
  expectAll({
      {"GET", references(good, kToken, "GET"), notAllowed},
      {"lower-case post", references(good, kToken, "post"), notAllowed},
      {"HEAD", references(good, kToken, "HEAD"), errorReply("405 Method Not Allowed", "Not Allowed", true), true},
      {"no header", withHeader(""), notAuthorized},
      {"empty header", withHeader("Authorization:\r\n"), notAuthorized},
      {"scheme alone", withHeader("Authorization: Bearer\r\n"), notAuthorized},
      {"scheme and blanks", withHeader("Authorization: bearer   \r\n"), notAuthorized},
      {"no space", withHeader("Authorization: Bearer" + std::string(kToken) + "\r\n"), notAuthorized},
      {"other scheme", withHeader("Authorization: Basic " + std::string(kToken) + "\r\n"), notAuthorized},
      {"two spaces", withHeader("Authorization: Bearer  " + std::string(kToken) + "\r\n"), notAuthorized},
      {"token in other case", references(good, "TOKBOB0002"), notAuthorized},
      {"token with more", references(good, "tokBob0002x"), notAuthorized},
      {"token with less", references(good, "tokBob000"), notAuthorized},
      {"first header wins", withHeader("Authorization: Bearer nope\r\nAuthorization: Bearer tokBob0002\r\n"),
       notAuthorized},
      {"bad token before bad body", references("{{", "nope"), notAuthorized},
      {"empty body", references(""), badRequest},
      {"not JSON", references("term=a"), badRequest},
      {"array", references(R"(["users"])"), badRequest},
      {"number for term", references(R"({"entity":"users","term":1})"), badRequest},
      {"object for entity", references(R"({"entity":{},"term":"a"})"), badRequest},
      {"null", references("null"), teapot},
      {"empty object", references("{}"), teapot},
      {"term only", references(R"({"term":"a"})"), teapot},
      {"Users", references(R"({"entity":"Users","term":"a"})"), teapot},
      {"user", references(R"({"entity":"user","term":"a"})"), teapot},
      {"bad pattern, wrong entity", references(R"({"entity":"user","term":"("})"), teapot},
      {"bad pattern", references(searchBody("(")), serverError},
      {"too deep", references(searchBody(deep)), serverError},
      {"repetition too large", references(searchBody("a{1001}")), serverError},
  });
}

// The scheme and the header name match in any case. Any entry's token admits the caller, and only
// the first Authorization header is read, as its mirror case in the failures test shows.
TEST_F(EndpointsTest, ReferencesAdmitsEveryFormOfTheBearerScheme) {
  const auto bob = textReply("[{\"username\":\"bob\",\"data\":\"ibpskly\"}]\n");
  const auto body = searchBody("^bob$");
  const auto with = [&body](std::string_view headers) { return request("POST", "/references", headers, body); };
  expectAll({
      {"lower case", with("Authorization: bearer tokBob0002\r\n"), bob},
      {"capital", with("Authorization: Bearer tokBob0002\r\n"), bob},
      {"upper case", with("Authorization: BEARER tokBob0002\r\n"), bob},
      {"mixed case", with("Authorization: bEaReR tokBob0002\r\n"), bob},
      {"header name in lower case", with("authorization: Bearer tokBob0002\r\n"), bob},
      {"any entry's token", with("Authorization: Bearer tokEscape3\r\n"), bob},
      {"first header wins", with("Authorization: Bearer tokBob0002\r\nAuthorization: Bearer nope\r\n"), bob},
  });
}

// Each match gives its username and the stored password text as "data", in file order. A body
// without "term" lists every entry.
TEST_F(EndpointsTest, ReferencesRepliesWithMatchesInDirectoryOrder) {
  expectAll({
      {"no match", references(searchBody("^carol$")), textReply("[]\n")},
      {"duplicate names", references(searchBody("^alice$")),
       textReply(R"([{"username":"alice","data":"dvuklyshuk"},{"username":"alice","data":"zljvuk"}])"
                 "\n")},
      {"no term: everything", references(R"({"entity":"users"})"),
       textReply(R"([{"username":"alice","data":"dvuklyshuk"},{"username":"bob","data":"ibpskly"},)"
                 R"({"username":"alice","data":"zljvuk"},)"
                 "{\"username\":\"\\u003cb\\u003e\\u0026\\\"q\\\"\\tx/\xC3\xA9\",\"data\":\"Gg9!\"}]\n")},
      {"escapes", references(searchBody("\\\\t")),
       textReply("[{\"username\":\"\\u003cb\\u003e\\u0026\\\"q\\\"\\tx/\xC3\xA9\",\"data\":\"Gg9!\"}]\n")},
  });
}

// A directory whose matches for one term make a reply of exactly the server's buffer
// (2,048 bytes, line feed included) and for another one byte more.
TEST(EndpointsFraming, AReplyOverTheBufferGoesOutChunked) {
  // One match of a name n bytes long with an empty password: 28 + n bytes of JSON.
  const std::string fits = "fits" + std::string(2020 - 4, 'x');
  // One byte longer than `fits`: 28 + 2020 = 2048 bytes of reply body for `fits`, and 28 + 2021 =
  // 2049 for this one.
  const std::string over = "over" + std::string(2021 - 4, 'x');
  const e2e::TempFile directory(R"([{"username":")" + fits + R"(","password":"","token":"t1"},)" + R"({"username":")" +
                                over + R"(","password":"","token":"t2"}])");
  e2e::Server server(DORNAVELT_BINARY, {{"USERS_FILE", directory.Path()}});

  const std::string fitsBody = R"([{"username":")" + fits +
                               R"(","data":""}])"
                               "\n";
  // Guards the arithmetic: the body must fill the 2,048-byte buffer exactly, so that the reply is
  // still sent with Content-Length.
  ASSERT_EQ(fitsBody.size(), 2048u);
  EXPECT_EQ(server.Exchange(references(searchBody("^fits"), "t1")), textReply(fitsBody));

  const std::string overBody = R"([{"username":")" + over +
                               R"(","data":""}])"
                               "\n";
  ASSERT_EQ(overBody.size(), 2049u);
  // Token "t1" works for both searches, because any entry's token authorizes.
  const auto chunked = server.Exchange(references(searchBody("^over"), "t1"));
  const auto headEnd = chunked.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  const auto head = chunked.substr(0, headEnd + 4);
  // The chunked head carries Transfer-Encoding and no Content-Length.
  EXPECT_EQ(head,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
  // Chunk lines aside, the body is the JSON text whole.
  const auto body = test_support::Dechunk(std::string_view(chunked).substr(headEnd + 4));
  ASSERT_EQ(body.status, test_support::Dechunked::Status::kComplete);
  // The dechunked size must equal everything after the head, so no bytes may follow the final
  // chunk.
  EXPECT_EQ(body.size, chunked.size() - headEnd - 4);
  EXPECT_EQ(body.body, overBody);
}

TEST(EndpointsStartUp, ABadUsersFileStopsTheProcessBeforeTheStartLine) {
  const e2e::TempFile directory(R"([{"username":"a","password":"p","token":"t","role":"x"}])");
  // A PORT that cannot be listened on would end the process with status 2 after the start
  // line; the directory is loaded first.
  e2e::Process process(DORNAVELT_BINARY, {{"USERS_FILE", directory.Path()}, {"PORT", "no-such-port"}});
  // Status 1 with empty stdout shows the load failed before the start line. A PORT failure would
  // have printed that line and exited with 2.
  EXPECT_EQ(process.Wait(), 1);
  EXPECT_EQ(process.Stdout(), "");
  // The message names the file, the 1-based entry, the unknown member, and its line and column.
  EXPECT_EQ(process.Stderr(),
            "users file \"" + directory.Path() + "\": entry 1: unknown member \"role\" at line 1, column 45\n");
}

// A named group written with the (?<name>re) spelling compiles and matches both alice entries. A
// repetition count of ten digits is refused with 500 rather than compiled.
TEST_F(EndpointsTest, ReferencesReadsNamedGroupsInBothSpellingsAndRefusesLongCounts) {
  expectAll({
      {"(?<name>re) group", references(searchBody("^(?<first>al)ice$")),
       textReply(R"([{"username":"alice","data":"dvuklyshuk"},{"username":"alice","data":"zljvuk"}])"
                 "\n")},
      {"count of ten digits", references(searchBody("b{1000000000}")),
       errorReply("500 Internal Server Error", "Server Error")},
  });
}

}  // namespace
