// Work that handlers leave to another thread, over real sockets: it holds up no other
// connection of its event loop, and stops when its client goes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/process/cpus.hpp"
#include "tests/support/e2e.hpp"

namespace {

using namespace std::chrono_literals;

class DeferralServerTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = std::make_unique<e2e::Server>(HTTP_TEST_SERVER_BINARY); }

  // The body of the reply to a GET of `target` on a connection of its own.
  std::string Body(std::string_view target) {
    const std::string reply = server_->Exchange("GET " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n\r\n");
    return reply.substr(std::min(reply.size(), reply.find("\r\n\r\n") + 4));
  }

  std::unique_ptr<e2e::Server> server_;
};

TEST_F(DeferralServerTest, ALongRequestHoldsUpNoOtherConnectionOfItsLoop) {
  // Connections go to the loops in turn: the first and the last of these share one.
  const unsigned loops = process::UsableCpuCount();
  std::vector<std::unique_ptr<e2e::Client>> clients;
  for (unsigned i = 0; i <= loops; ++i) clients.push_back(std::make_unique<e2e::Client>(server_->Port()));
  ASSERT_TRUE(clients.front()->Send("GET /slow?ms=3000 HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::this_thread::sleep_for(50ms);  // the work has begun
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(clients.back()->Send("GET /bytes?n=2 HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(clients.back()->ReadReply(false, 2s).ends_with("\r\n\r\naa"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(clients.front()->ReadReply(false, 10s).ends_with("\r\n\r\nslow\n"));
}

TEST_F(DeferralServerTest, RequestsBehindALongOneAreAnsweredInOrderAfterIt) {
  e2e::Client client(server_->Port());
  ASSERT_TRUE(
      client.Send("GET /slow?ms=200 HTTP/1.1\r\nHost: a\r\n\r\nGET /bytes?n=2 HTTP/1.1\r\nHost: a\r\n\r\n"
                  "GET /later/bytes?n=3000 HTTP/1.1\r\nHost: a\r\n\r\nGET /later/throw HTTP/1.1\r\nHost: a\r\n\r\n"
                  "GET /bytes?n=1 HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(client.ReadReply().ends_with("\r\n\r\nslow\n"));
  EXPECT_TRUE(client.ReadReply().ends_with("\r\n\r\naa"));
  EXPECT_TRUE(client.ReadReply().ends_with("\r\n0\r\n\r\n"));
  // Work that throws fails its request alone, and the connection ends with it.
  EXPECT_TRUE(client.ReadReply().starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_TRUE(client.ClosedByPeer());
}

TEST_F(DeferralServerTest, TheWorkStopsWhenItsClientGoes) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    {
      e2e::Client client(server_->Port());
      ASSERT_TRUE(client.Send("GET /slow?ms=60000 HTTP/1.1\r\nHost: a\r\n\r\n"));
      std::this_thread::sleep_for(50ms);
      if (reset) client.Reset();
    }
    const std::string expected = reset ? "2\n" : "1\n";
    std::string stopped;
    for (const auto deadline = std::chrono::steady_clock::now() + 5s;
         (stopped = Body("/stopped")) != expected && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(stopped, expected);
  }
}

}  // namespace
