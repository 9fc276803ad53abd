#include "internal/http/server.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "internal/http/listener.hpp"
#include "internal/http/session.hpp"
#include "internal/process/output.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

constexpr milliseconds kFirstRetry{5};
constexpr milliseconds kLastRetry{1000};

// Failures that pass: descriptors or memory run out for a while, a call was interrupted or
// timed out, or one client's connection failed before it was taken (Linux reports that
// client's pending network error from accept).
bool IsTemporary(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EINTR:
    case ETIMEDOUT:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP: return true;
    default: return false;
  }
}

std::string FormatDelay(milliseconds delay) {
  return delay >= std::chrono::seconds(1) ? std::to_string(delay.count() / 1000) + "s"
                                          : std::to_string(delay.count()) + "ms";
}

// The acceptor lives on the first event loop and hands each socket to the next loop in turn.
class Server {
 public:
  Server(std::string_view port, const Router& router) : port_(port), router_(router), loops_(MakeLoops()) {
    // Loops without a connection yet must not return from run().
    for (auto& loop : loops_) guards_.push_back(asio::make_work_guard(*loop));
  }

  ServeError Run() {
    if (auto listening = Listen(acceptor_, port_); !listening) return listening.error();
    DoAccept();
    std::vector<std::jthread> threads;
    for (std::size_t i = 1; i < loops_.size(); ++i) threads.emplace_back([&loop = *loops_[i]] { loop.run(); });
    loops_.front()->run();
    for (auto& loop : loops_) loop->stop();
    return error_;
  }

 private:
  // One loop per core, each told it runs on one thread.
  static std::vector<std::unique_ptr<asio::io_context>> MakeLoops() {
    std::vector<std::unique_ptr<asio::io_context>> loops(std::max(1u, std::thread::hardware_concurrency()));
    for (auto& loop : loops) loop = std::make_unique<asio::io_context>(1);
    return loops;
  }

  void DoAccept() {
    asio::io_context& target = *loops_[next_];
    next_ = (next_ + 1) % loops_.size();
    acceptor_.async_accept(
        target, [this](boost::system::error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
  }

  void OnAccept(const boost::system::error_code& ec, tcp::socket socket) {
    if (!ec) {
      delay_ = milliseconds::zero();
      const auto executor = socket.get_executor();
      asio::post(executor, [session = std::make_shared<Session>(std::move(socket), router_)] { session->Start(); });
      return DoAccept();
    }
    if (!IsTemporary(ec)) {
      error_ = ServeError{ServeError::Step::kAccept, ec};
      loops_.front()->stop();
      return;
    }
    delay_ = delay_ == milliseconds::zero() ? kFirstRetry : std::min(2 * delay_, kLastRetry);
    const std::string line =
        "http: accept error: " + LowerCaseReason(ec.message()) + "; retrying in " + FormatDelay(delay_) + "\n";
    process::WriteUnchecked(STDERR_FILENO, line);
    retry_.expires_after(delay_);
    retry_.async_wait([this](boost::system::error_code) { DoAccept(); });
  }

  std::string port_;
  const Router& router_;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  tcp::acceptor acceptor_{*loops_.front()};
  asio::steady_timer retry_{*loops_.front()};
  std::size_t next_ = 0;
  milliseconds delay_{0};
  ServeError error_;
};

}  // namespace

ServeError ListenAndServe(std::string_view port, const Router& router) { return Server(port, router).Run(); }

}  // namespace http
