// One session on a loopback socket, its event loop run on the test's own thread: what the
// connection holds of its own between requests and while one is unfinished.
#include "internal/http/transport/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "internal/http/transport/event_loop.hpp"
#include "internal/http/transport/memory_budget.hpp"
#include "tests/http/test_routes.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/expected_replies.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(loop_->Context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client_.connect(acceptor.local_endpoint());
    session_ = std::make_shared<Session>(TcpSocket(acceptor.accept(), loop_->Context()), router_, budget_, *loop_);
    session_->Start();
  }

  // Sends `bytes`, lets the session do all it can with them, and returns what it sent back.
  std::string Exchange(std::string_view bytes) {
    asio::write(client_, asio::buffer(bytes));
    loop_->Context().restart();
    loop_->Context().run_for(std::chrono::milliseconds(100));
    std::string replies;
    client_.non_blocking(true);
    boost::system::error_code ec;
    char buffer[64 << 10];
    while (const std::size_t size = client_.read_some(asio::buffer(buffer), ec)) replies.append(buffer, size);
    return e2e::MaskDate(replies);
  }

  const Router router_ = testing::MakeTestRouter();
  MemoryBudget budget_{kRequestBudget};
  const std::unique_ptr<EventLoop> loop_ = EventLoop::Make().value();
  asio::io_context client_context_;
  tcp::socket client_{client_context_};
  std::shared_ptr<Session> session_;
};

std::string Get(std::size_t padding) {
  return "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(padding, 'p') + "\r\n\r\n";
}

TEST_F(SessionTest, WaitingForTheNextRequestItHoldsNoBufferWhateverTheLastOnesSize) {
  for (const std::size_t padding : {0, 7 << 10, 15 << 10, 40 << 10}) {
    EXPECT_EQ(Exchange(Get(padding)), test_support::kBannerReply) << padding;
    EXPECT_EQ(session_->OwnedCapacity(), 0u) << padding;
  }
  // Pipelined, and a reply large enough to be sent from where it was built.
  EXPECT_EQ(Exchange(Get(0) + "GET /bytes?n=100000 HTTP/1.1\r\nHost: a\r\n\r\n" + Get(0)),
            test_support::kBannerReply +
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n"
                "Transfer-Encoding: chunked\r\n\r\n186a0\r\n" +
                std::string(100000, 'a') + "\r\n0\r\n\r\n" + test_support::kBannerReply);
  EXPECT_EQ(session_->OwnedCapacity(), 0u);
}

TEST_F(SessionTest, UnfinishedRequestKeepsItsBytesUntilItIsAnswered) {
  const std::string request = Get(20 << 10);
  EXPECT_EQ(Exchange(request.substr(0, 10 << 10)), "");
  EXPECT_GT(session_->OwnedCapacity(), 10000u);  // what the parser has not taken yet
  EXPECT_EQ(Exchange(request.substr(10 << 10)), test_support::kBannerReply);
  EXPECT_EQ(session_->OwnedCapacity(), 0u);

  const std::string head = "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 60000\r\n\r\n";
  EXPECT_EQ(Exchange(head + std::string(30000, 'b')), "");
  EXPECT_GE(session_->OwnedCapacity(), 30000u);
  EXPECT_NE(Exchange(std::string(30000, 'b')).find("POST Complete 60000\nbbb"), std::string::npos);
  EXPECT_EQ(session_->OwnedCapacity(), 0u);
}

}  // namespace
}  // namespace http
