// What a connection does when memory runs out, and what it holds, with operator new
// replaced (tests/support/failing_allocation) so that allocations fail on purpose.
#include <gtest/gtest.h>

#include <string>

#include "internal/http/protocol/conversation.hpp"
#include "tests/http/test_routes.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/expected_replies.hpp"
#include "tests/support/failing_allocation.hpp"

namespace http {
namespace {

using test_support::FailingAllocations;
using test_support::LiveBytes;

using test_support::kBannerReply;
using test_support::kFailedReply;

std::string Get(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n\r\n"; }

std::string Post(std::string_view target, std::size_t size) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(size) +
         "\r\n\r\n" + std::string(size, 'x');
}

// The replies to `input` given in one piece, Date masked.
std::string Answer(Conversation& conversation, std::string_view input) {
  std::string output;
  conversation.Receive(input, output);
  return e2e::MaskDate(output);
}

TEST(ConversationOutOfMemory, FailsTheRequestAloneAndKeepsTheRepliesBeforeIt) {
  if (!test_support::kAllocationsCanFail) GTEST_SKIP() << "allocations cannot be made to fail in this build";
  const Router router = testing::MakeTestRouter();
  const struct {
    std::string request;
    std::size_t fail_from;  // 0: the handler throws by itself
  } cases[] = {
      {Get("/throw"), 0},
      // The head's copy, the gathered body (length and chunked), a handler's large reply.
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(300 << 10, 'a') + "\r\n\r\n", 256 << 10},
      {Post("/echo", 600 << 10), 256 << 10},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n96000\r\n" + std::string(600 << 10, 'x') +
           "\r\n0\r\n\r\n",
       256 << 10},
      {Get("/bytes?n=300000"), 256 << 10},
  };
  for (const auto& c : cases) {
    Conversation conversation(router);
    const std::string input = Get("/") + c.request + Get("/");
    std::string replies;
    {
      const FailingAllocations failing(c.fail_from);
      replies = Answer(conversation, input);
    }
    EXPECT_EQ(replies, kBannerReply + kFailedReply) << c.request.substr(0, 40);
    EXPECT_TRUE(conversation.Done());
    EXPECT_EQ(conversation.HeldBytes(), 0u);
  }
}

TEST(ConversationOutOfMemory, ErrorReplySpeaksTheRequestsVersionAndMethod) {
  if (!test_support::kAllocationsCanFail) GTEST_SKIP() << "allocations cannot be made to fail in this build";
  const Router router = testing::MakeTestRouter();
  Conversation http10(router);
  EXPECT_EQ(Answer(http10, "GET /throw HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 22\r\n\r\nInternal Server Error\n");
  Conversation head(router);
  EXPECT_EQ(Answer(head, "HEAD /throw HTTP/1.1\r\nHost: a\r\n\r\n"),
            kFailedReply.substr(0, kFailedReply.find("\r\n\r\n") + 4));
}

TEST(ConversationOutOfMemory, AbandonFailsOnlyARequestThatBegan) {
  if (!test_support::kAllocationsCanFail) GTEST_SKIP() << "allocations cannot be made to fail in this build";
  const Router router = testing::MakeTestRouter();
  Conversation begun(router);
  EXPECT_EQ(Answer(begun, "GET / HTTP/1.1\r\nHo"), "");
  std::string output;
  begun.Abandon(output);
  EXPECT_EQ(e2e::MaskDate(output), kFailedReply);
  EXPECT_TRUE(begun.Done());

  Conversation idle(router);
  EXPECT_EQ(Answer(idle, Get("/")), kBannerReply);
  output.clear();
  idle.Abandon(output);
  EXPECT_EQ(output, "");
  EXPECT_TRUE(idle.Done());
}

TEST(ConversationMemory, HeldBytesAreTheUnfinishedRequestsAndGoBackWithIt) {
  if (!test_support::kAllocationsCanFail) GTEST_SKIP() << "allocations cannot be made to fail in this build";
  const Router router = testing::MakeTestRouter();
  Conversation conversation(router);
  const std::string head = "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 500000\r\n\r\n";
  std::string output;
  ASSERT_EQ(conversation.Receive(head + std::string(300000, 'x'), output), head.size() + 300000);
  EXPECT_GE(conversation.HeldBytes(), 300000u);
  EXPECT_LE(conversation.HeldBytes(), 300000u + head.size());

  const std::size_t live = LiveBytes();
  conversation.Receive(std::string(200000, 'x'), output);
  EXPECT_NE(output.find("POST Complete 500000\n"), std::string::npos);
  EXPECT_EQ(conversation.HeldBytes(), 0u);
  output.clear();
  output.shrink_to_fit();
  // The body's 500 kB and the reply's are given back, not kept for a next request.
  EXPECT_LT(LiveBytes(), live - 200000);
}

TEST(ConversationMemory, LargeReplyGivesItsMemoryBack) {
  if (!test_support::kAllocationsCanFail) GTEST_SKIP() << "allocations cannot be made to fail in this build";
  const Router router = testing::MakeTestRouter();
  Conversation conversation(router);
  const std::size_t live = LiveBytes();
  {
    std::string output;
    conversation.Receive(Get("/bytes?n=4000000"), output);
    ASSERT_GT(output.size(), 4000000u);
  }
  EXPECT_LT(LiveBytes(), live + (256 << 10));
  EXPECT_FALSE(conversation.Done());
}

TEST(ConversationMemory, HeadOfManyFieldsHoldsNoMoreThanItsSize) {
  if (!test_support::kAllocationsCanFail) GTEST_SKIP() << "allocations cannot be made to fail in this build";
  const Router router = testing::MakeTestRouter();
  Conversation conversation(router);
  std::string head = "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n";
  for (int i = 0; i < 20000; ++i) head += "a:\r\n";
  head += "\r\n";
  const std::size_t live = LiveBytes();
  std::string output;
  ASSERT_EQ(conversation.Receive(head, output), head.size());
  ASSERT_EQ(output, "");
  EXPECT_LE(LiveBytes() - live, 2 * head.size());
  EXPECT_LE(conversation.HeldBytes(), head.size());
}

TEST(ConversationReplyLimit, StopsBetweenRequestsOnceTheRepliesPassTheLimitAndGoesOn) {
  const Router router = testing::MakeTestRouter();
  Conversation conversation(router);
  const std::string request = Get("/bytes?n=400000");
  std::string input;
  for (int i = 0; i < 5; ++i) input += request;

  std::string output;
  const std::size_t used = conversation.Receive(input, output);
  // Three replies pass 1 MiB: the other two requests wait, unparsed.
  EXPECT_EQ(used, 3 * request.size());
  EXPECT_TRUE(conversation.OutputFull());
  EXPECT_GE(output.size(), kUnsentReplyLimit);
  EXPECT_LT(output.size(), kUnsentReplyLimit + 500000);

  output.clear();
  EXPECT_EQ(conversation.Receive(std::string_view(input).substr(used), output), 2 * request.size());
  EXPECT_FALSE(conversation.OutputFull());
  EXPECT_EQ(e2e::MaskDate(output).find("HTTP/1.1 200 OK"), 0u);
  EXPECT_NE(output.find("HTTP/1.1 200 OK", 1), std::string::npos);
}

}  // namespace
}  // namespace http
