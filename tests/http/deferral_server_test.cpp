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

  // Asks for `target` until its body is `expected`: false when it is not within kPatience.
  bool AwaitBody(std::string_view target, const std::string& expected) {
    for (const auto deadline = std::chrono::steady_clock::now() + e2e::kPatience;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(2ms)) {
      if (Body(target) == expected) return true;
    }
    ADD_FAILURE() << target << " never gave " << expected;
    return false;
  }

  std::unique_ptr<e2e::Server> server_;
};

TEST_F(DeferralServerTest, ALongRequestHoldsUpNoOtherConnectionOfItsLoop) {
  // Connections go to the loops in turn: the first and the last of these share one.
  const unsigned loops = process::UsableCpuCount();
  std::vector<std::unique_ptr<e2e::Client>> clients;
  for (unsigned i = 0; i <= loops; ++i) clients.push_back(std::make_unique<e2e::Client>(server_->Port()));
  // The work holds until it is released, so that the other connection is answered while it
  // runs or, if the loop waited for it, never.
  ASSERT_TRUE(clients.front()->Send("GET /hold HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(AwaitBody("/begun", "1\n"));
  ASSERT_TRUE(clients.back()->Send("GET /bytes?n=2 HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(clients.back()->ReadReply().ends_with("\r\n\r\naa"));
  EXPECT_EQ(Body("/release"), "released\n");
  EXPECT_TRUE(clients.front()->ReadReply().ends_with("\r\n\r\nheld\n"));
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
  int begun = 0;
  int stopped = 0;
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    {
      e2e::Client client(server_->Port());
      ASSERT_TRUE(client.Send("GET /hold HTTP/1.1\r\nHost: a\r\n\r\n"));
      ASSERT_TRUE(AwaitBody("/begun", std::to_string(++begun) + "\n"));
      if (reset) client.Reset();
    }
    EXPECT_TRUE(AwaitBody("/stopped", std::to_string(++stopped) + "\n"));
  }
}

}  // namespace
