#include "internal/http/protocol/conversation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/http/test_routes.hpp"
#include "tests/http/wire.hpp"
#include "tests/support/e2e.hpp"

namespace http {
namespace {

using namespace std::string_view_literals;

const std::string kBanner =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\nContent-Length: 10\r\n\r\n"
    "dornavelt\n";
const std::string kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
    "Date: <date>\r\nContent-Length: 12\r\nConnection: close\r\n\r\nBad Request\n";

// Feeds a Conversation as a socket would: what it leaves unused waits for more bytes.
class ConversationTest : public ::testing::Test {
 protected:
  std::string Feed(std::string_view bytes) { return e2e::MaskDate(wire_.Receive(bytes)); }
  std::string End() { return e2e::MaskDate(wire_.InputEnded()); }
  bool Done() const { return wire_.Talk().Done(); }

  const Router router_ = testing::MakeTestRouter();
  testing::Wire wire_{router_};
};

TEST_F(ConversationTest, AnswersPipelinedRequestsInOrder) {
  EXPECT_EQ(Feed("GET / HTTP/1.1\r\nHost: a\r\n\r\n"
                 "GET /login HTTP/1.1\r\nHost: a\r\n\r\n"
                 "GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /lo"),
            kBanner +
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\nContent-Length: 6\r\n"
                "\r\nlogin\n" +
                kBanner);
  EXPECT_EQ(Feed("gin HTTP/1.1\r\n"), "");
  EXPECT_EQ(Feed("Host: a\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\nContent-Length: 6\r\n"
            "\r\nlogin\n");
  EXPECT_FALSE(Done());
}

TEST(ConversationRefusals, MalformedOrAmbiguousHeadsGet400AndTheRestIsIgnored) {
  const std::string_view heads[] = {
      "GET /\r\n\r\n",
      "GET / HTTP/1.1\nHost: a\n\n",
      "GET / HTTP/2.0\r\nHost: a\r\n\r\n",
      "GET / HTTP/1.1\r\nHost : a\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n"sv,
      "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: +3\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET http://h/%g0 HTTP/1.1\r\nHost: a\r\n\r\n",
  };
  for (const std::string_view head : heads) {
    const Router router = testing::MakeTestRouter();
    testing::Wire conversation(router);
    // The request after the bad one must not be answered: its bytes cannot be trusted.
    const std::string output = conversation.Receive(std::string(head) + "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(e2e::MaskDate(output), kBadRequest) << ::testing::PrintToString(std::string(head));
    EXPECT_TRUE(conversation.Talk().Done());
  }
}

TEST_F(ConversationTest, RefusalOfAnHttp10RequestSpeaksHttp10) {
  EXPECT_EQ(Feed("GET /%zz HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
            "Date: <date>\r\nContent-Length: 12\r\n\r\nBad Request\n");
  EXPECT_TRUE(Done());
}

TEST_F(ConversationTest, HeadOverOneMebibyteGets431) {
  EXPECT_EQ(Feed("GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(kHeaderLimit, 'a')),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 32\r\nConnection: close\r\n\r\n"
            "Request Header Fields Too Large\n");
  EXPECT_TRUE(Done());
}

TEST(ConversationKeepAlive, FollowsVersionConnectionHeaderAndFraming) {
  const struct {
    std::string_view request;
    std::string_view conversation_header;  // the reply's, "" for none
    bool open;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "", true},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: Close\r\n\r\n", "Connection: close\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: te, close\r\n\r\n", "Connection: close\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", "", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "Connection: keep-alive\r\n", true},
      {"GET /bytes?n=3000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "", false},
      {"GET /bytes?n=3000 HTTP/1.1\r\nHost: a\r\n\r\n", "", true},
      {"GET * HTTP/1.1\r\nHost: a\r\n\r\n", "Connection: close\r\n", false},
      {"GET * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "", false},
  };
  for (const auto& c : cases) {
    const Router router = testing::MakeTestRouter();
    testing::Wire conversation(router);
    const std::string output = conversation.Receive(c.request);
    const std::string head = output.substr(0, output.find("\r\n\r\n") + 2);
    const std::size_t at = head.find("Connection: ");
    EXPECT_EQ(at == std::string::npos ? "" : head.substr(at), c.conversation_header) << c.request;
    EXPECT_EQ(conversation.Talk().Done(), !c.open) << c.request;
  }
}

TEST_F(ConversationTest, AsteriskTarget) {
  EXPECT_EQ(Feed("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(Feed("GET * HTTP/1.1\r\nHost: a\r\n\r\n"),
            "HTTP/1.1 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(ConversationTest, HeadGetsGetsHeadersWithoutBody) {
  EXPECT_EQ(Feed("HEAD //login HTTP/1.1\r\nHost: a\r\n\r\nHEAD / HTTP/1.1\r\nHost: a\r\n\r\n"),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /login\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Date: <date>\r\nContent-Length: 40\r\n\r\n" +
                kBanner.substr(0, kBanner.size() - 10));
}

TEST_F(ConversationTest, GathersLengthAndChunkedBodies) {
  EXPECT_EQ(Feed("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhel"), "");
  EXPECT_EQ(Feed("lo"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\nContent-Length: 21\r\n\r\n"
            "POST Complete 5\nhello");
  EXPECT_EQ(
      Feed("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2;x=y\r\nlo\r\n0\r\n\r\n"),
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\nContent-Length: 21\r\n\r\n"
      "POST Complete 5\nhello");
  EXPECT_FALSE(Done());
}

TEST_F(ConversationTest, TrailerFieldsLeaveTheHeadIntact) {
  // Trailers long enough to outgrow the storage the head was copied into.
  EXPECT_EQ(Feed("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n"
                 "X-Trailer: " +
                 std::string(300, 't') + "\r\nHost: b\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n"
            "POST Complete 3\nabc");
  EXPECT_FALSE(Done());
}

TEST(ConversationChunkLines, ChunkLineOrTrailersBeyondTheHeadBoundBreakTheBody) {
  const std::string endless(kHeaderLimit + 1, 'a');
  const std::string requests[] = {
      "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=" + endless,
      "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX: " + endless,
  };
  for (const std::string& request : requests) {
    const Router router = testing::MakeTestRouter();
    testing::Wire conversation(router);
    // Without a bound these bytes would wait, unused, for a line end that never comes.
    const std::string output = conversation.Receive(request);
    EXPECT_TRUE(e2e::MaskDate(output).ends_with("Connection: close\r\n\r\nPOST Broken 3\nabc"))
        << request.substr(0, 80);
    EXPECT_TRUE(conversation.Talk().Done());
  }
}

TEST_F(ConversationTest, ContinuesBeforeAnExpectedBody) {
  EXPECT_EQ(Feed("POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"),
            "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_TRUE(Feed("ok").ends_with("POST Complete 2\nok"));
  // Nothing to wait for, or a client too old to know the interim reply: no 100.
  EXPECT_TRUE(Feed("POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n")
                  .starts_with("HTTP/1.1 200 OK\r\n"));
  // A body sent along with the head needs no go-ahead.
  EXPECT_TRUE(Feed("POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok")
                  .starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(Feed("POST /echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"), "");
}

TEST_F(ConversationTest, BodyBeyondTheBoundIsCutAndClosesTheConnection) {
  const std::string reply =
      Feed("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2000000\r\n\r\n" + std::string(kBodyLimit + 10, 'x'));
  EXPECT_TRUE(
      reply.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n"
                        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"));
  EXPECT_NE(reply.find("POST Cut 1048576\nxxx"), std::string::npos);
  EXPECT_TRUE(Done());
}

TEST_F(ConversationTest, BodyOfExactlyTheBoundIsComplete) {
  const std::string reply = Feed("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" +
                                 std::string(kBodyLimit, 'x') + "\r\n0\r\n\r\n");
  EXPECT_NE(reply.find("POST Complete 1048576\n"), std::string::npos);
  EXPECT_FALSE(Done());
}

TEST_F(ConversationTest, BadChunkFramingBreaksTheBody) {
  EXPECT_EQ(Feed("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\nContent-Length: 17\r\n"
            "Connection: close\r\n\r\nPOST Broken 3\nabc");
  EXPECT_TRUE(Done());
}

TEST_F(ConversationTest, InputEndingMidBodyBreaksIt) {
  EXPECT_EQ(Feed("PUT /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\nabc"), "");
  EXPECT_EQ(End(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\nContent-Length: 16\r\n"
            "Connection: close\r\n\r\nPUT Broken 3\nabc");
  EXPECT_TRUE(Done());
}

TEST_F(ConversationTest, InputEndingMidHeadIsNotAnswered) {
  EXPECT_EQ(Feed("GET / HTTP/1.1\r\nHo"), "");
  EXPECT_GT(wire_.Talk().HeldBytes(), 0u);
  EXPECT_EQ(End(), "");
  EXPECT_TRUE(Done());
  EXPECT_EQ(wire_.Talk().HeldBytes(), 0u);  // given back at the end, not when the connection goes
}

// Heads at the edges of HTTP/1.1, each also split at every byte (ConversationPieces): the
// status line of the first reply, how many replies the stream gets, and whether the
// connection is done then, without waiting for the input to end.
const struct EdgeStream {
  std::string_view stream;
  std::string_view status_line;
  int replies;
  bool closes;
} kEdgeStreams[] = {
    // A request line too short to hold a version is refused as it ends.
    {"GET / \r\n\r\n", "HTTP/1.1 400 Bad Request", 1, true},
    {"GET / H\r\n\r\n", "HTTP/1.1 400 Bad Request", 1, true},
    {"GET / HT\r\n\r\n", "HTTP/1.1 400 Bad Request", 1, true},
    {"GET / HTT\r\n\r\n", "HTTP/1.1 400 Bad Request", 1, true},
    {"GET / HTTP/1.\r\n\r\n", "HTTP/1.1 400 Bad Request", 1, true},
    // Empty lines before a request line are dropped, a bare LF is not one.
    {"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nok\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n",
     "HTTP/1.1 200 OK", 2, false},
    {"\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK", 1, false},
    {"\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request", 1, true},
    // Host values that are no host and port, in any version.
    {"GET / HTTP/1.1\r\nHost: user@a\r\n\r\n", "HTTP/1.1 400 Bad Request", 1, true},
    {"GET / HTTP/1.1\r\nHost: a/path\r\n\r\n", "HTTP/1.1 400 Bad Request", 1, true},
    {"GET / HTTP/1.1\r\nHost: a, b\r\n\r\n", "HTTP/1.1 400 Bad Request", 1, true},
    {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400 Bad Request", 1, true},
    {"GET / HTTP/1.1\r\nHost: a\"b\r\n\r\n", "HTTP/1.1 400 Bad Request", 1, true},
    {"GET / HTTP/1.1\r\nHost: a{b}\r\n\r\n", "HTTP/1.1 400 Bad Request", 1, true},
    {"GET / HTTP/1.1\r\nHost: a:80x\r\n\r\n", "HTTP/1.1 400 Bad Request", 1, true},
    {"GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", "HTTP/1.1 400 Bad Request", 1, true},
    {"GET / HTTP/1.1\r\nHost: a%2\r\n\r\n", "HTTP/1.1 400 Bad Request", 1, true},
    {"GET / HTTP/1.0\r\nHost: a b\r\n\r\n", "HTTP/1.0 400 Bad Request", 1, true},
    // The forms a host takes.
    {"GET / HTTP/1.1\r\nHost:\r\n\r\n", "HTTP/1.1 200 OK", 1, false},
    {"GET / HTTP/1.1\r\nHost: a:8080\r\n\r\n", "HTTP/1.1 200 OK", 1, false},
    {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "HTTP/1.1 200 OK", 1, false},
    {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 OK", 1, false},
    {"GET / HTTP/1.1\r\nHost: xn--bcher-kva.example\r\n\r\n", "HTTP/1.1 200 OK", 1, false},
    {"GET / HTTP/1.1\r\nHost: a%2Db.c\r\n\r\n", "HTTP/1.1 200 OK", 1, false},
    // A later minor version of HTTP/1 is HTTP/1.1: a Host is needed and the connection kept.
    {"GET / HTTP/1.2\r\nHost: a\r\n\r\nGET / HTTP/1.9\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK", 2, false},
    {"GET / HTTP/1.2\r\n\r\n", "HTTP/1.1 400 Bad Request", 1, true},
    // A bare LF ends a head, or a chunked body as broken, as soon as it comes.
    {"GET / HTTP/1.1\r\nHost: a\n\n", "HTTP/1.1 400 Bad Request", 1, true},
    {"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\n"
     "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
     "HTTP/1.1 200 OK", 1, true},
    // HTTP/1.0 knows no transfer coding: the request is served and the connection closes.
    {"POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"
     "GET / HTTP/1.0\r\n\r\n",
     "HTTP/1.0 200 OK", 1, true},
};

TEST(ConversationEdges, EveryCompleteHeadIsAnsweredAsHttp11Asks) {
  for (const EdgeStream& edge : kEdgeStreams) {
    SCOPED_TRACE(::testing::PrintToString(std::string(edge.stream)));
    const Router router = testing::MakeTestRouter();
    testing::Wire conversation(router);
    const std::string output = conversation.Receive(edge.stream);
    const std::string replies = e2e::MaskDate(output);
    EXPECT_EQ(replies.substr(0, replies.find("\r\n")), edge.status_line);
    int count = 0;
    for (std::size_t at = replies.find("\r\nDate: "); at != std::string::npos;
         at = replies.find("\r\nDate: ", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, edge.replies);
    EXPECT_EQ(conversation.Talk().Done(), edge.closes);
  }
}

// The replies to `input` fed in two pieces split at `at` (all at once when `at` is its size),
// with the input's end, Date masked and the interim "100 Continue" dropped: whether one is
// owed depends on whether the body came along with the head. `done_before_end`, if given,
// tells whether the connection was done before the input ended.
std::string RepliesSplitAt(std::string_view input, std::size_t at, bool* done_before_end = nullptr) {
  const Router router = testing::MakeTestRouter();
  testing::Wire conversation(router);
  std::string output = conversation.Receive(input.substr(0, at));
  output += conversation.Receive(input.substr(at));
  if (done_before_end != nullptr) *done_before_end = conversation.Talk().Done();
  output += conversation.InputEnded();
  constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  for (std::size_t found = output.find(kContinue); found != std::string::npos; found = output.find(kContinue)) {
    output.erase(found, kContinue.size());
  }
  return e2e::MaskDate(output);
}

TEST(ConversationPieces, EveryByteBoundaryGivesTheRepliesOfTheWhole) {
  const std::string_view inputs[] = {
      "GET / HTTP/1.1\r\nHost: a\r\n\r\nGET //login?q HTTP/1.1\r\nHost: a\r\n\r\nHEAD /bytes?n=3000 HTTP/1.1\r\n"
      "Host: a\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhelloGET /login HTTP/1.1\r\nHost: a\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2;x=y\r\nlo\r\n0\r\n"
      "X-Trailer: t\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n",
      "PUT /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok",
      "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\nOPTIONS * HTTP/1.0\r\n\r\n",
      "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\ncut",
      "GET /bytes?n=1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n",
  };
  for (const std::string_view input : inputs) {
    const std::string whole = RepliesSplitAt(input, input.size());
    ASSERT_FALSE(whole.empty()) << input;
    for (std::size_t at = 0; at < input.size(); ++at) {
      ASSERT_EQ(RepliesSplitAt(input, at), whole) << "split at " << at << " of " << ::testing::PrintToString(input);
    }
  }
  // The edge streams are answered before their input ends, so that also must not depend on
  // the split: the input's end would hide a reply that waited for it.
  for (const EdgeStream& edge : kEdgeStreams) {
    const std::string whole = RepliesSplitAt(edge.stream, edge.stream.size());
    for (std::size_t at = 0; at < edge.stream.size(); ++at) {
      bool done = false;
      ASSERT_EQ(RepliesSplitAt(edge.stream, at, &done), whole)
          << "split at " << at << " of " << ::testing::PrintToString(std::string(edge.stream));
      ASSERT_EQ(done, edge.closes) << "split at " << at << " of " << ::testing::PrintToString(std::string(edge.stream));
    }
  }
}

// The head, request line to empty line, is bounded as a whole however it arrives: a long
// field after small ones that came before it, a line of about half the bound, a long line.
TEST(ConversationHeadBound, HoldsForTheWholeHeadWhereverItIsSplit) {
  std::string small_fields;
  for (int i = 0; i < 1000; ++i) small_fields += "X-" + std::to_string(i) + ": a smaller field\r\n";
  // A head of `size` bytes whose request line has `line` bytes, its last field padded.
  const auto make_head = [&](std::size_t line, bool small, std::size_t size) {
    std::string head = "GET /" + std::string(line - 16, 'a') + " HTTP/1.1\r\nHost: a\r\n" +
                       (small ? small_fields : std::string()) + "X-Long: ";
    return head + std::string(size - head.size() - 4, 'a') + "\r\n\r\n";
  };
  for (const std::size_t size : {kHeaderLimit, kHeaderLimit + 1}) {
    const std::string_view status =
        size == kHeaderLimit ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 431 Request Header Fields Too Large\r\n";
    const std::string heads[] = {make_head(16, true, size), make_head(kHeaderLimit / 2, false, size),
                                 make_head(kHeaderLimit / 2 + 1, false, size), make_head(size - 21, false, size)};
    for (const std::string& head : heads) {
      ASSERT_EQ(head.size(), size);
      const std::size_t line = head.find("\r\n") + 2;
      // At once, after the line alone, and after everything before the long field.
      for (const std::size_t split : {head.size(), line, head.find("X-Long")}) {
        EXPECT_TRUE(RepliesSplitAt(head, split).starts_with(status))
            << "a line of " << line << " bytes in a head of " << size << " bytes split at " << split;
      }
    }
  }
}

// A conversation holds no buffer between requests, keeps one only for a request still
// unfinished, and leaves a large body where it was built; what goes on the wire does not
// depend on how the request was split.
TEST(ConversationOnALoop, HoldsBuffersOnlyForAnUnfinishedRequestAndSendsTheSameBytes) {
  const Router router = testing::MakeTestRouter();
  LoopStorage loop;
  Conversation borrowing(router, loop);
  testing::Wire whole(router);
  const struct {
    std::string request;
    bool in_place;  // its body stays where the handler built it
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(7000, 'p') + "\r\n\r\n", false},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'b'), true},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false},
      {"GET /bytes?n=100000 HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"HEAD /bytes?n=100000 HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"GET /bytes?n=100000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const auto& [request, in_place] : cases) {
    SCOPED_TRACE(request.substr(0, 40));
    // Fed as a socket would: a head and a part of its body, then the rest.
    const std::size_t split = std::min(request.find("\r\n\r\n") + 10, request.size());
    std::string pending = request.substr(0, split);
    std::string output;
    pending.erase(0, borrowing.Receive(pending, output));
    if (output.empty()) {
      EXPECT_GT(borrowing.OwnedCapacity(), 0u);
    }
    pending += request.substr(split);
    EXPECT_EQ(borrowing.Receive(pending, output), pending.size());
    const std::string wire = output + std::string(borrowing.PendingBody()) + std::string(borrowing.PendingTail());
    EXPECT_EQ(!borrowing.PendingBody().empty(), in_place);
    borrowing.BodySent();
    EXPECT_EQ(borrowing.OwnedCapacity(), 0u);
    EXPECT_EQ(e2e::MaskDate(wire), e2e::MaskDate(whole.Receive(request)));
  }
}

// A request behind a reply sent from its own buffer waits until that reply has gone.
TEST(ConversationOnALoop, RequestsBehindALargeBodyWaitForIt) {
  const Router router = testing::MakeTestRouter();
  LoopStorage loop;
  Conversation conversation(router, loop);
  const std::string banner = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string input = banner + "GET /bytes?n=70000 HTTP/1.1\r\nHost: a\r\n\r\n" + banner;
  std::string output;
  const std::size_t used = conversation.Receive(input, output);
  EXPECT_EQ(used, input.size() - banner.size());
  EXPECT_TRUE(conversation.OutputFull());
  EXPECT_TRUE(e2e::MaskDate(output).starts_with(kBanner));
  EXPECT_TRUE(output.ends_with("Transfer-Encoding: chunked\r\n\r\n11170\r\n"));
  EXPECT_EQ(conversation.PendingBody(), std::string(70000, 'a'));
  EXPECT_EQ(conversation.PendingTail(), "\r\n0\r\n\r\n");
  conversation.BodySent();
  output.clear();
  EXPECT_EQ(conversation.Receive(std::string_view(input).substr(used), output), banner.size());
  EXPECT_EQ(e2e::MaskDate(output), kBanner);
  EXPECT_FALSE(conversation.OutputFull());
}

}  // namespace
}  // namespace http
