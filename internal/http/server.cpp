#include "internal/http/server.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_allocator.hpp>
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

#include "internal/http/buffer_reuse.hpp"
#include "internal/http/handler_memory.hpp"
#include "internal/http/listener.hpp"
#include "internal/http/memory_budget.hpp"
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
  Server(std::string_view port, const Router& router, MemoryBudget& budget)
      : port_(port), router_(router), budget_(budget), loops_(MakeLoops()) {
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

  // The accept and the retry wait use memory of their own, so that accepting goes on
  // however little memory is left.
  void DoAccept() {
    asio::io_context& target = *loops_[next_];
    next_ = (next_ + 1) % loops_.size();
    try {
      acceptor_.async_accept(target, asio::bind_allocator(HandlerAllocator<void>(accept_memory_),
                                                          [this](boost::system::error_code ec, tcp::socket socket) {
                                                            OnAccept(ec, std::move(socket));
                                                          }));
    } catch (...) {
      Pause(make_error_code(boost::system::errc::not_enough_memory));
    }
  }

  void OnAccept(const boost::system::error_code& ec, tcp::socket socket) {
    if (!ec) {
      delay_ = milliseconds::zero();
      if (!Serve(std::move(socket))) return Pause(make_error_code(boost::system::errc::not_enough_memory));
      return DoAccept();
    }
    if (!IsTemporary(ec)) {
      error_ = ServeError{ServeError::Step::kAccept, ec};
      loops_.front()->stop();
      return;
    }
    Pause(ec);
  }

  // Starts a session on the socket; false when there is no memory for one, and then the
  // socket closes, as if accept itself had run out of memory.
  bool Serve(tcp::socket socket) noexcept {
    try {
      std::make_shared<Session>(std::move(socket), router_, budget_)->Start();
      return true;
    } catch (...) {
      return false;
    }
  }

  void Pause(const boost::system::error_code& ec) {
    delay_ = delay_ == milliseconds::zero() ? kFirstRetry : std::min(2 * delay_, kLastRetry);
    try {
      const std::string line =
          "http: accept error: " + LowerCaseReason(ec.message()) + "; retrying in " + FormatDelay(delay_) + "\n";
      process::WriteUnchecked(STDERR_FILENO, line);
    } catch (...) {  // no memory even for the line: the retry matters more
    }
    try {
      retry_.expires_after(delay_);
      retry_.async_wait(asio::bind_allocator(HandlerAllocator<void>(retry_memory_),
                                             [this](boost::system::error_code) { DoAccept(); }));
    } catch (...) {  // the wait has memory of its own; should even that fail, serving ends
      error_ = ServeError{ServeError::Step::kAccept, ec};
      loops_.front()->stop();
    }
  }

  std::string port_;
  const Router& router_;
  MemoryBudget& budget_;
  // These outlive the loops, and so every operation left in a loop.
  HandlerMemory accept_memory_;
  HandlerMemory retry_memory_;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  tcp::acceptor acceptor_{*loops_.front()};
  asio::steady_timer retry_{*loops_.front()};
  std::size_t next_ = 0;
  milliseconds delay_{0};
  ServeError error_;
};

}  // namespace

ServeError ListenAndServe(std::string_view port, const Router& router, MemoryBudget& budget) {
  // Every buffer that a connection does not keep between requests comes from the system
  // and goes back to it when freed. Left to itself, the allocator serves such buffers from
  // its heaps once one has been freed, and what many connections freed stays resident there.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kKeptCapacity));
  return Server(port, router, budget).Run();
}

ServeError ListenAndServe(std::string_view port, const Router& router) {
  MemoryBudget budget(kRequestBudget);  // outlives the server, and so every session
  return ListenAndServe(port, router, budget);
}

}  // namespace http
