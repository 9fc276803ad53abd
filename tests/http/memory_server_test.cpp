// The server layer's memory bounds over loopback sockets, on the test route table: the
// budget of unfinished requests, the bound on unsent replies, and memory that runs out.
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/e2e.hpp"
#include "tests/support/expected_replies.hpp"
#include "tests/support/sanitizers.hpp"
#include "tests/support/skip.hpp"

namespace {

using namespace std::chrono_literals;

using test_support::kBannerReply;
using test_support::kFailedReply;

std::string EchoHead(std::size_t size) {
  return "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
}

std::string ChunkSize(std::size_t size) {
  char hex[20];
  return std::string(hex, std::to_chars(hex, hex + sizeof hex, size, 16).ptr);
}

struct BudgetState {
  std::size_t used = 0;
  std::size_t waiting = 0;
};

BudgetState Budget(e2e::Server& server) {
  const std::string reply = server.Exchange("GET /budget HTTP/1.1\r\nHost: a\r\n\r\n");
  BudgetState state;
  std::sscanf(reply.substr(reply.find("\r\n\r\n") + 4).c_str(), "used %zu waiting %zu", &state.used, &state.waiting);
  return state;
}

// Waits, boundedly, until the server's budget satisfies `done`.
template <class Condition>
bool AwaitBudget(e2e::Server& server, Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + e2e::kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done(Budget(server))) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(MemoryBudgetServer, SpentBudgetStopsReadingUntilMemoryComesBackAndLosesNothing) {
  e2e::Server server(HTTP_TEST_SERVER_BINARY, {{"REQUEST_BUDGET", std::to_string(1 << 20)}});

  // The first client's unfinished body takes most of the budget.
  e2e::Client holder(server.Port());
  ASSERT_TRUE(holder.Send(EchoHead(900000) + std::string(800000, 'h')));
  ASSERT_TRUE(AwaitBudget(server, [](BudgetState s) { return s.used >= 800000 - (32 << 10); }));

  // Two more need more than is left: they are not read, their bytes wait in the network,
  // and their senders wait (boundedly) until the server reads on.
  e2e::Client first(server.Port());
  e2e::Client second(server.Port());
  std::jthread first_sender([&] { first.SendSome(EchoHead(600000) + std::string(600000, '1'), e2e::kPatience); });
  ASSERT_TRUE(AwaitBudget(server, [](BudgetState s) { return s.waiting == 1; }));
  std::jthread second_sender([&] { second.SendSome(EchoHead(500000) + std::string(500000, '2'), e2e::kPatience); });
  ASSERT_TRUE(AwaitBudget(server, [](BudgetState s) { return s.waiting == 2; }));

  // Small requests never wait.
  EXPECT_EQ(server.Exchange("GET / HTTP/1.1\r\nHost: a\r\n\r\n"), kBannerReply);

  ASSERT_TRUE(holder.Send(std::string(100000, 'h')));
  EXPECT_NE(holder.ReadReply().find("POST Complete 900000\nhhh"), std::string::npos);
  const std::string first_reply = first.ReadReply();
  EXPECT_NE(first_reply.find("POST Complete 600000\n" + std::string(600000, '1')), std::string::npos);
  const std::string second_reply = second.ReadReply();
  EXPECT_NE(second_reply.find("POST Complete 500000\n" + std::string(500000, '2')), std::string::npos);
  // All of it comes back once the requests are answered, though the connections stay.
  EXPECT_TRUE(AwaitBudget(server, [](BudgetState s) { return s.used == 0 && s.waiting == 0; }));
}

TEST(ReplyLimitServer, ClientThatReadsLateGetsEveryPipelinedReplyInOrder) {
  e2e::Server server(HTTP_TEST_SERVER_BINARY);
  e2e::Client client(server.Port());
  constexpr int kRequests = 30;
  std::string pipeline;
  for (int i = 0; i < kRequests; ++i)
    pipeline += "GET /bytes?n=" + std::to_string(200000 + i) + " HTTP/1.1\r\nHost: a\r\n\r\n";
  pipeline += "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(client.Send(pipeline));
  // Reading only once the replies pile up, so that the server meets its bound.
  ASSERT_TRUE(e2e::AwaitUnsentTo(server.Pid(), server.Port(), client));
  for (int i = 0; i < kRequests; ++i) {
    const std::string reply = client.ReadReply();
    const std::string body = std::string(200000 + i, 'a') + "\r\n0\r\n\r\n";
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + ChunkSize(200000 + i) + "\r\n" + body)) << i;
  }
  EXPECT_TRUE(e2e::MaskDate(client.ReadReply()).ends_with("Connection: close\r\n\r\ndornavelt\n"));
  EXPECT_TRUE(client.ClosedByPeer());
}

// Every allocation of 256 KiB or more fails in this server.
class OutOfMemoryServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server cannot be made to fail allocations under ThreadSanitizer (see failing_allocation).
    TEST_SUPPORT_SKIP_UNDER_SANITIZER(kThreadSanitizer, "allocations cannot be made to fail");
  }
  static void SetUpTestSuite() {
    server_ = std::make_unique<e2e::Server>(HTTP_TEST_SERVER_BINARY);
    // Armed once it serves: its start-up takes blocks larger than that (a ring's buffers).
    ASSERT_TRUE(server_->Exchange("GET /fail?from=" + std::to_string(256 << 10) + " HTTP/1.1\r\nHost: a\r\n\r\n")
                    .ends_with("\r\n\r\narmed\n"));
  }
  static void TearDownTestSuite() { server_.reset(); }
  static std::unique_ptr<e2e::Server> server_;
};

std::unique_ptr<e2e::Server> OutOfMemoryServer::server_;

TEST_F(OutOfMemoryServer, RequestThatCannotHaveItsMemoryFailsAloneAndTheServerGoesOn) {
  const std::string requests[] = {
      // A head still arriving outgrows the read buffer's memory.
      "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(300 << 10, 'a'),
      EchoHead(300 << 10) + std::string(300 << 10, 'b'),
      "GET /throw HTTP/1.1\r\nHost: a\r\n\r\n",
  };
  for (const std::string& request : requests) {
    e2e::Client client(server_->Port());
    client.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n" + request);
    EXPECT_EQ(e2e::MaskDate(client.ReadReply()), kBannerReply);
    EXPECT_EQ(e2e::MaskDate(client.ReadReply()), kFailedReply) << request.substr(0, 40);
    client.ShutdownSend();
    EXPECT_TRUE(client.ClosedByPeer());
    EXPECT_EQ(server_->Exchange("GET / HTTP/1.1\r\nHost: a\r\n\r\n"), kBannerReply);
  }
  EXPECT_TRUE(server_->Running());
}

// The sweep of the conversation's tests, short, over a socket: each allocation after the
// arming request is failed in turn, the session's own among them (its reads, its timer, its
// mail), until a stream gets through. Each run gives the replies before the failed request,
// then its error reply or the close, and the server goes on serving.
TEST(FailureSweepServer, EachAllocationFailedInTurnFailsOneConnectionAlone) {
  TEST_SUPPORT_SKIP_UNDER_SANITIZER(kThreadSanitizer, "allocations cannot be made to fail");
  e2e::Server server(HTTP_TEST_SERVER_BINARY);
  const std::string stream = "GET /bytes?n=3 HTTP/1.1\r\nHost: a\r\n\r\n" + EchoHead(5) +
                             "helloGET /bytes?n=70000 HTTP/1.1\r\nHost: a\r\n\r\n"
                             "GET /fail HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  bool missed = false;
  int n = 0;
  for (; n < 400 && !missed; ++n) {
    e2e::Client client(server.Port());
    ASSERT_TRUE(client.Send("GET /fail?n=" + std::to_string(n) + " HTTP/1.1\r\nHost: a\r\n\r\n" + stream));
    const std::string replies = e2e::MaskDate(client.ReadUntilClose());
    // Whole replies up to the failure, the error reply at most after them.
    if (const std::size_t failure = replies.find("HTTP/1.1 500 "); failure != std::string::npos) {
      EXPECT_EQ(replies.substr(failure), kFailedReply) << n;
    }
    missed = replies.ends_with("\r\n\r\nmissed\n");
    if (!missed) {
      EXPECT_EQ(replies.find("missed"), std::string::npos) << n;
    }
    EXPECT_EQ(server.Exchange("GET / HTTP/1.1\r\nHost: a\r\n\r\n"), kBannerReply) << "after failing allocation " << n;
  }
  EXPECT_TRUE(missed) << "no run got through";
  EXPECT_GT(n, 1);
}

}  // namespace
