// What a connection does when memory runs out, and what it holds, with operator new
// replaced (tests/support/failing_allocation) so that allocations fail on purpose.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/handlers/banner.hpp"
#include "internal/handlers/login.hpp"
#include "internal/handlers/references.hpp"
#include "internal/http/protocol/conversation.hpp"
#include "internal/http/protocol/loop_storage.hpp"
#include "internal/models/user.hpp"
#include "tests/http/test_routes.hpp"
#include "tests/http/wire.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/expected_replies.hpp"
#include "tests/support/failing_allocation.hpp"
#include "tests/support/skip.hpp"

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
  TEST_SUPPORT_SKIP_UNDER_SANITIZER(kThreadSanitizer, "allocations cannot be made to fail");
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
  TEST_SUPPORT_SKIP_UNDER_SANITIZER(kThreadSanitizer, "allocations cannot be made to fail");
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
  TEST_SUPPORT_SKIP_UNDER_SANITIZER(kThreadSanitizer, "allocations cannot be made to fail");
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
  TEST_SUPPORT_SKIP_UNDER_SANITIZER(kThreadSanitizer, "allocations cannot be made to fail");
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
  TEST_SUPPORT_SKIP_UNDER_SANITIZER(kThreadSanitizer, "allocations cannot be made to fail");
  const Router router = testing::MakeTestRouter();
  testing::Wire conversation(router);
  const std::size_t live = LiveBytes();
  ASSERT_GT(conversation.Receive(Get("/bytes?n=4000000")).size(), 4000000u);
  // Beyond what a loop keeps: nothing of it stays.
  EXPECT_LT(LiveBytes(), live + (256 << 10));
  EXPECT_FALSE(conversation.Talk().Done());
}

TEST(ConversationMemory, HeadOfManyFieldsHoldsNoMoreThanItsSize) {
  TEST_SUPPORT_SKIP_UNDER_SANITIZER(kThreadSanitizer, "allocations cannot be made to fail");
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

// The service's own endpoints over a small directory whose search for everyone gives a reply
// large enough to be sent from where it was built.
const Router& ServiceRouter() {
  static const models::Users users = [] {
    models::Users::Builder builder;
    builder.Add("alice", "wonderland", "AliceToken");
    for (int i = 0; i < 200; ++i) builder.Add("user" + std::to_string(i) + std::string(400, 'n'), "p", "t");
    return std::move(builder).Build();
  }();
  static const Router router = [] {
    Router r;
    r.Handle("/", handlers::Banner);
    r.Handle("/login", handlers::Login(users));
    r.Handle("/references", handlers::References(users));
    return r;
  }();
  return router;
}

std::string Search(std::string_view term) {
  const std::string body = R"({"entity":"users","term":")" + std::string(term) + "\"}";
  return "POST /references HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer AliceToken\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Login(std::string_view body) {
  return "POST /login HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// Feeds `stream` to a conversation in one read and on to its end, as a session would, with
// no allocation of its own once `failing` is armed: what went on the wire.
std::string WireUnderFailure(std::string_view stream, long fail_at, bool& failed) {
  LoopStorage loop;
  Conversation conversation(ServiceRouter(), loop);
  std::string wire;
  std::string output;
  wire.reserve(1 << 20);
  output.reserve(1 << 20);
  {
    const test_support::FailingNthAllocation failing(fail_at);
    std::size_t used = 0;
    for (bool more = true; more;) {
      output.clear();
      used += conversation.Receive(stream.substr(used), output);
      wire.append(output).append(conversation.PendingBody()).append(conversation.PendingTail());
      conversation.BodySent();
      more = conversation.OutputFull() && !conversation.Done();
    }
    output.clear();
    conversation.InputEnded(output);
    wire.append(output);
    failed = failing.Failed();
  }
  EXPECT_EQ(conversation.HeldBytes(), 0u);
  EXPECT_EQ(conversation.OwnedCapacity(), 0u);
  return e2e::MaskDate(wire);
}

// Each allocation that answering a stream makes is failed in turn, from the first until the
// stream gets through: every run gives the replies before the failed request and then its
// one error reply, or the close where not even that could be had; and nothing is held
// afterwards.
TEST(ConversationFailureSweep, EachAllocationFailedInTurnFailsOneRequestAndLeavesNothing) {
  TEST_SUPPORT_SKIP_UNDER_SANITIZER(kThreadSanitizer, "allocations cannot be made to fail");
  const std::string login = Login(R"({"username":"alice","password":"wonderland"})");
  const std::vector<std::string> streams[] = {
      {Get("/")},
      {login},
      {"POST /login HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"us\r\n"
       "26\r\nername\":\"alice\",\"password\":\"wonderland\"}\r\n0\r\n\r\n"},
      {Get("/"), login, Search("^ali"), Get("/")},
      // A large body, and a reply sent from where it was built.
      {Login(R"({"username":"alice",)" + std::string(300000, ' ') + R"("password":"wonderland"})"), Search(".")},
  };
  for (const auto& requests : streams) {
    std::string stream;
    std::vector<std::string> replies;  // each request's on its own
    for (const std::string& request : requests) {
      stream += request;
      testing::Wire alone(ServiceRouter());
      replies.push_back(e2e::MaskDate(alone.Receive(request)));
    }
    SCOPED_TRACE(stream.substr(0, 60));
    const bool searches = stream.find("/references") != std::string::npos;
    bool failed = false;
    WireUnderFailure(stream, -1, failed);  // once without: what the first run of a process keeps
    long n = 0;
    for (failed = true; failed && n < 100000; ++n) {
      std::string wire;
      {
        const std::size_t live = LiveBytes();
        wire = WireUnderFailure(stream, n, failed);
        // Nothing but the text returned stays behind; but the search engine is not written
        // for exceptions, and what it held when an allocation failed inside it stays held.
        if (!searches) {
          EXPECT_EQ(LiveBytes() - live, test_support::HeldBy(wire))
              << "the run failing allocation " << n << " left memory";
        }
      }
      std::string before;
      bool matched = false;
      for (std::size_t k = 0; k <= replies.size() && !matched; ++k) {
        matched = wire == before || (failed && wire == before + kFailedReply);
        if (k < replies.size()) before += replies[k];
      }
      ASSERT_TRUE(matched) << "failing allocation " << n << " gave " << wire.substr(0, 300);
      if (!failed) {
        EXPECT_EQ(wire, before);
      }
    }
    EXPECT_GT(n, 1) << "the stream made no allocation to fail";
  }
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
