// The read that looks past itself, and the wait for new input, on loopback sockets.
#include "internal/http/transport/tcp_socket.hpp"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/e2e.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class TcpSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client_.connect(acceptor.local_endpoint());
    socket_.emplace(acceptor.accept(), context_);
    socket_->non_blocking(true);
  }

  // Sends `bytes` and waits until all of them wait to be read on the server's side: a
  // loopback send may hand its delivery to a kernel thread that runs later.
  void Send(std::string_view bytes) {
    const std::size_t before = Unread();
    asio::write(client_, asio::buffer(bytes));
    ASSERT_TRUE(AwaitArrival([&] { return Unread() >= before + bytes.size(); }));
  }
  // The bytes and the end of the client's side in one segment, both arrived.
  void SendAndEnd(std::string_view bytes) {
    const int on = 1;
    ::setsockopt(client_.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    const std::size_t before = Unread();
    asio::write(client_, asio::buffer(bytes));
    client_.shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(AwaitArrival([&] {
      pollfd end{socket_->native_handle(), POLLRDHUP, 0};
      return Unread() >= before + bytes.size() && ::poll(&end, 1, 0) == 1;
    }));
  }

  // What the server's side has received and not yet read.
  std::size_t Unread() {
    int bytes = 0;
    EXPECT_EQ(::ioctl(socket_->native_handle(), SIOCINQ, &bytes), 0);
    return static_cast<std::size_t>(bytes);
  }
  template <class Arrived>
  static bool AwaitArrival(Arrived arrived) {
    for (const auto deadline = std::chrono::steady_clock::now() + e2e::kPatience; !arrived();) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100us);
    }
    return true;
  }

  struct Read {
    std::string bytes;
    bool empty_after;
    boost::system::error_code ec;
  };
  Read Receive() {
    boost::system::error_code ec;
    const Received received = socket_->ReceiveAndLook(buffer_, ec);
    return {std::string(buffer_.data(), received.size), received.empty_after, ec};
  }

  asio::io_context context_;
  asio::io_context client_context_;
  tcp::socket client_{client_context_};
  std::optional<TcpSocket> socket_;
  std::array<char, 16 * 1024> buffer_;
};

TEST_F(TcpSocketTest, AReadTellsWhetherItLeftNothingBehind) {
  EXPECT_EQ(Receive().ec, asio::error::would_block);

  Send("GET / HTTP/1.1\r\n\r\n");
  Read read = Receive();
  EXPECT_FALSE(read.ec);
  EXPECT_EQ(read.bytes, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(read.empty_after);

  // More than the first part of the buffer holds: the look beyond takes the next bytes, in
  // order, and the rest waits for the next read.
  std::string large(20 * 1024, 'x');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  Send(large);
  read = Receive();
  EXPECT_FALSE(read.ec);
  EXPECT_EQ(read.bytes, large.substr(0, buffer_.size()));
  EXPECT_FALSE(read.empty_after);
  read = Receive();
  EXPECT_EQ(read.bytes, large.substr(buffer_.size()));
  EXPECT_TRUE(read.empty_after);

  // The end of the stream behind the bytes is no empty socket: the next read reports it.
  SendAndEnd("GET / HTTP/1.1\r\n\r\n");
  read = Receive();
  EXPECT_FALSE(read.ec);
  EXPECT_EQ(read.bytes, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(read.empty_after);
  EXPECT_EQ(Receive().ec, asio::error::eof);
}

TEST_F(TcpSocketTest, TheEndAloneIsTheEndOfTheStream) {
  SendAndEnd("");
  EXPECT_EQ(Receive().ec, asio::error::eof);
}

// How a wait ended: completed with an error code, or let go (its handler dropped uncalled).
struct Outcome {
  std::optional<boost::system::error_code> completed;
  bool let_go = false;
};

// A wait's handler as a session's: it records how the wait ended.
class Recorder {
 public:
  explicit Recorder(Outcome& outcome) : outcome_(&outcome) {}
  Recorder(Recorder&& other) noexcept : outcome_(std::exchange(other.outcome_, nullptr)) {}
  Recorder& operator=(Recorder&&) = delete;
  ~Recorder() {
    if (outcome_ != nullptr) outcome_->let_go = true;
  }
  void operator()(boost::system::error_code ec) { std::exchange(outcome_, nullptr)->completed = ec; }

 private:
  Outcome* outcome_;
};

// Runs what is ready; a context that ran out of work is stopped until restarted.
void Poll(asio::io_context& context) {
  context.restart();
  context.poll();
}

// Runs a first wait: with nothing known of the socket yet, it ends at once.
void Prime(TcpSocket& socket, HandlerSlot& memory, asio::io_context& context) {
  Outcome first;
  socket.WaitForNewInput(memory, Recorder(first));
  Poll(context);
  ASSERT_TRUE(first.completed);
}

TEST_F(TcpSocketTest, TheWaitEndsWithTheNextInputAndNotBefore) {
  // Keeps the context busy, so that poll() lets the reactor look at the sockets.
  asio::steady_timer busy(context_, 1h);
  busy.async_wait([](boost::system::error_code) {});
  HandlerMemory<> memory;
  Prime(*socket_, memory, context_);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(Receive().ec, asio::error::would_block);
    Outcome wait;
    socket_->WaitForNewInput(memory, Recorder(wait));
    context_.poll();
    EXPECT_FALSE(wait.completed) << "it ended with nothing new to read";
    Send("x");
    context_.poll();
    ASSERT_TRUE(wait.completed);
    EXPECT_FALSE(*wait.completed);
    EXPECT_EQ(Receive().bytes, "x");
  }

  // Input that came while no wait was queued: the next wait ends at once.
  EXPECT_EQ(Receive().ec, asio::error::would_block);
  Send("y");
  context_.poll();  // the reactor sees it, with nobody waiting
  Outcome wait;
  socket_->WaitForNewInput(memory, Recorder(wait));
  context_.poll();
  ASSERT_TRUE(wait.completed);
  EXPECT_EQ(Receive().bytes, "y");
  busy.cancel();
  context_.poll();
}

TEST_F(TcpSocketTest, ClosingTheSocketEndsTheWaitAndDestroyingTheLoopLetsItGo) {
  HandlerMemory<> memory;
  Prime(*socket_, memory, context_);
  Outcome closed;
  socket_->WaitForNewInput(memory, Recorder(closed));
  Poll(context_);
  socket_->close();
  Poll(context_);
  ASSERT_TRUE(closed.completed);
  EXPECT_EQ(*closed.completed, asio::error::operation_aborted);

  Outcome abandoned;
  {
    HandlerMemory<> abandoned_memory;
    asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(client_context_);
    client.connect(acceptor.local_endpoint());
    TcpSocket socket(acceptor.accept(), context);
    Prime(socket, abandoned_memory, context);
    socket.WaitForNewInput(abandoned_memory, Recorder(abandoned));
    Poll(context);
  }
  EXPECT_FALSE(abandoned.completed);
  EXPECT_TRUE(abandoned.let_go);
}

}  // namespace
}  // namespace http
