// Replies whose handlers leave their work to another thread (ResponseWriter::Defer): the
// conversation waits for the work, and the wire carries what the same work done in the
// handler would have sent.
#include <gtest/gtest.h>

#include <string>

#include "internal/http/protocol/conversation.hpp"
#include "internal/http/protocol/loop_storage.hpp"
#include "tests/http/test_routes.hpp"
#include "tests/http/wire.hpp"
#include "tests/support/e2e.hpp"

namespace http {
namespace {

// What goes on the wire for `input`, fed in two reads split at `at`, with the deferred work
// run as it comes.
std::string Wire(std::string_view input, std::size_t at) {
  const Router router = testing::MakeTestRouter();
  testing::Wire wire(router);
  std::string sent = wire.Receive(input.substr(0, at));
  sent += wire.Receive(input.substr(at));
  sent += wire.InputEnded();
  return e2e::MaskDate(sent);
}

// `text` with its requests to "/echo", "/bytes" and "/throw" sent to their deferring twins.
std::string Later(std::string text) {
  for (const std::string_view route : {" /echo", " /bytes", " /throw"}) {
    for (std::size_t at = text.find(route); at != std::string::npos; at = text.find(route, at + route.size() + 6)) {
      text.insert(at + 1, "/later");
    }
  }
  return text;
}

TEST(ConversationDeferral, TheWireIsTheSameWhereverTheWorkRunsAndWhereverTheInputSplits) {
  const std::string inputs[] = {
      "GET /bytes?n=2 HTTP/1.1\r\nHost: a\r\n\r\nPOST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
      "HEAD /bytes?n=3000 HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n",
      // A body large enough to be sent from where it was built, and requests behind it.
      "GET /bytes?n=70000 HTTP/1.1\r\nHost: a\r\n\r\nPOST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
      "\r\n3\r\nabc\r\n0\r\n\r\nGET /bytes?n=1 HTTP/1.1\r\nHost: a\r\n\r\n",
      // The reply decides the connection's end.
      "GET /bytes?n=3000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\ncut",
      "GET /echo HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n",
      // Work that throws fails its request alone, as it does in the handler.
      "GET /bytes?n=1 HTTP/1.1\r\nHost: a\r\n\r\nGET /throw HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: "
      "a\r\n\r\n",
  };
  for (const std::string& direct : inputs) {
    const std::string deferred = Later(direct);
    ASSERT_NE(deferred, direct);
    const std::string expected = Wire(direct, direct.size());
    for (std::size_t at = 0; at <= deferred.size(); ++at) {
      ASSERT_EQ(Wire(deferred, at), expected) << "split at " << at << " of " << ::testing::PrintToString(deferred);
    }
  }
}

TEST(ConversationDeferral, NothingBehindADeferredRequestIsParsedUntilItsReplyIsOut) {
  const Router router = testing::MakeTestRouter();
  LoopStorage loop;
  Conversation conversation(router, loop);
  const std::string first = "GET /later/bytes?n=3 HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string second = "GET /bytes?n=1 HTTP/1.1\r\nHost: a\r\n\r\n";
  std::string output = "earlier";
  EXPECT_EQ(conversation.Receive(first + second, output), first.size());
  EXPECT_EQ(output, "earlier");
  EXPECT_TRUE(conversation.Deferred());
  EXPECT_GT(conversation.HeldBytes(), 0u);  // the request's text stays with it
  EXPECT_EQ(conversation.Receive(second, output), 0u);

  conversation.RunDeferred({});
  conversation.Resume(output);
  EXPECT_TRUE(e2e::MaskDate(output).ends_with("Content-Length: 3\r\n\r\naaa"));
  EXPECT_TRUE(conversation.OutputFull());
  EXPECT_EQ(conversation.HeldBytes(), 0u);
  output.clear();
  EXPECT_EQ(conversation.Receive(second, output), second.size());
  EXPECT_TRUE(output.ends_with("\r\n\r\na"));
}

}  // namespace
}  // namespace http
