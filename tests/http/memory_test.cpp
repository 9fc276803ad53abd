// What a connection does when memory runs out, and what it holds, with operator new
// replaced (tests/support/failing_allocation) so that allocations fail on purpose.
#include <gtest/gtest.h>

#include <string>

#include "internal/http/protocol/conversation.hpp"
#include "internal/http/protocol/loop_storage.hpp"
#include "tests/http/test_routes.hpp"
#include "tests/http/wire.hpp"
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
std::string Answer(testing::Wire& conversation, std::string_view input) {
  return e2e::MaskDate(conversation.Receive(input));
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
    testing::Wire conversation(router);
    const std::string input = Get("/") + c.request + Get("/");
    std::string replies;
    {
      const FailingAllocations failing(c.fail_from);
      replies = Answer(conversation, input);
    }
    EXPECT_EQ(replies, kBannerReply + kFailedReply) << c.request.substr(0, 40);
    EXPECT_TRUE(conversation.Talk().Done());
    EXPECT_EQ(conversation.Talk().HeldBytes(), 0u);
  }
}

TEST(ConversationOutOfMemory, ErrorReplySpeaksTheRequestsVersionAndMethod) {
  if (!test_support::kAllocationsCanFail) GTEST_SKIP() << "allocations cannot be made to fail in this build";
  const Router router = testing::MakeTestRouter();
  testing::Wire http10(router);
  EXPECT_EQ(Answer(http10, "GET /throw HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 22\r\n\r\nInternal Server Error\n");
  testing::Wire head(router);
  EXPECT_EQ(Answer(head, "HEAD /throw HTTP/1.1\r\nHost: a\r\n\r\n"),
            kFailedReply.substr(0, kFailedReply.find("\r\n\r\n") + 4));
}

TEST(ConversationOutOfMemory, AbandonFailsOnlyARequestThatBegan) {
  if (!test_support::kAllocationsCanFail) GTEST_SKIP() << "allocations cannot be made to fail in this build";
  const Router router = testing::MakeTestRouter();
  testing::Wire begun(router);
  EXPECT_EQ(Answer(begun, "GET / HTTP/1.1\r\nHo"), "");
  EXPECT_EQ(e2e::MaskDate(begun.Abandon()), kFailedReply);
  EXPECT_TRUE(begun.Talk().Done());

  testing::Wire idle(router);
  EXPECT_EQ(Answer(idle, Get("/")), kBannerReply);
  EXPECT_EQ(idle.Abandon(), "");
  EXPECT_TRUE(idle.Talk().Done());
}

TEST(ConversationMemory, HeldBytesAreTheUnfinishedRequestsAndGoBackWithIt) {
  if (!test_support::kAllocationsCanFail) GTEST_SKIP() << "allocations cannot be made to fail in this build";
  const Router router = testing::MakeTestRouter();
  testing::Wire conversation(router);
  const std::string head = "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 500000\r\n\r\n";
  EXPECT_EQ(conversation.Receive(head + std::string(300000, 'x')), "");
  EXPECT_EQ(conversation.Unused(), 0u);
  EXPECT_GE(conversation.Talk().HeldBytes(), 300000u);
  EXPECT_LE(conversation.Talk().HeldBytes(), 300000u + head.size());
  EXPECT_NE(conversation.Receive(std::string(200000, 'x')).find("POST Complete 500000\n"), std::string::npos);
  EXPECT_EQ(conversation.Talk().HeldBytes(), 0u);
  EXPECT_EQ(conversation.Talk().OwnedCapacity(), 0u);

  // What the request grew stays with the loop, for the next request of any of its
  // connections, and is not taken again.
  const std::size_t live = LiveBytes();
  EXPECT_NE(conversation.Receive(head + std::string(500000, 'x')).find("POST Complete 500000\n"), std::string::npos);
  EXPECT_LE(LiveBytes(), live);
}

TEST(ConversationMemory, LargeReplyGivesItsMemoryBack) {
  if (!test_support::kAllocationsCanFail) GTEST_SKIP() << "allocations cannot be made to fail in this build";
  const Router router = testing::MakeTestRouter();
  testing::Wire conversation(router);
  const std::size_t live = LiveBytes();
  ASSERT_GT(conversation.Receive(Get("/bytes?n=4000000")).size(), 4000000u);
  // Beyond what a loop keeps: nothing of it stays.
  EXPECT_LT(LiveBytes(), live + (256 << 10));
  EXPECT_FALSE(conversation.Talk().Done());
}

TEST(ConversationMemory, HeadOfManyFieldsHoldsNoMoreThanItsSize) {
  if (!test_support::kAllocationsCanFail) GTEST_SKIP() << "allocations cannot be made to fail in this build";
  const Router router = testing::MakeTestRouter();
  testing::Wire conversation(router);
  std::string head = "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n";
  for (int i = 0; i < 20000; ++i) head += "a:\r\n";
  head += "\r\n";
  const std::size_t live = LiveBytes();
  ASSERT_EQ(conversation.Receive(head), "");
  EXPECT_LE(LiveBytes() - live, 2 * head.size());
  EXPECT_LE(conversation.Talk().HeldBytes(), head.size());
}

TEST(ConversationReplyLimit, StopsBetweenRequestsOnceTheRepliesPassTheLimitAndGoesOn) {
  const Router router = testing::MakeTestRouter();
  LoopStorage loop;
  Conversation conversation(router, loop);
  // Replies below the size sent from where they were built, so that all are copied out.
  const std::string request = Get("/bytes?n=60000");
  std::string input;
  for (int i = 0; i < 20; ++i) input += request;

  std::string output;
  const std::size_t used = conversation.Receive(input, output);
  // Eighteen replies pass 1 MiB: the other two requests wait, unparsed.
  EXPECT_EQ(used, 18 * request.size());
  EXPECT_TRUE(conversation.OutputFull());
  EXPECT_GE(output.size(), kUnsentReplyLimit);
  EXPECT_LT(output.size(), kUnsentReplyLimit + 70000);

  output.clear();
  EXPECT_EQ(conversation.Receive(std::string_view(input).substr(used), output), 2 * request.size());
  EXPECT_FALSE(conversation.OutputFull());
  EXPECT_EQ(e2e::MaskDate(output).find("HTTP/1.1 200 OK"), 0u);
  EXPECT_NE(output.find("HTTP/1.1 200 OK", 1), std::string::npos);
}

}  // namespace
}  // namespace http
