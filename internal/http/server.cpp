#include "internal/http/server.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/http/buffer_reuse.hpp"
#include "internal/http/event_loop.hpp"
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

// Each event loop accepts on its own descriptor of the one listening socket, so that a
// connection is taken by a loop that is free to take it and never crosses threads. The
// pause after a failed accept is shared: the loops fail together when descriptors run out,
// and the delay grows with each failure, whichever loop met it.
class Server {
 public:
  Server(std::string_view port, const Router& router, MemoryBudget& budget)
      : port_(port), router_(router), budget_(budget) {
    const std::size_t count = std::max(1u, std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>());
  }

  ServeError Run() {
    if (auto listening = Listen(loops_.front()->acceptor, port_); !listening) return listening.error();
    tcp::acceptor& first = loops_.front()->acceptor;
    for (std::size_t i = 1; i < loops_.size(); ++i) {
      const int fd = ::dup(first.native_handle());
      boost::system::error_code ec(fd < 0 ? errno : 0, boost::system::system_category());
      if (!ec) loops_[i]->acceptor.assign(first.local_endpoint().protocol(), fd, ec);
      if (ec) {
        if (fd >= 0) ::close(fd);
        return ServeError{ServeError::Step::kSocket, ec};
      }
    }
    for (auto& loop : loops_) DoAccept(*loop);
    {
      std::vector<std::jthread> threads;
      for (std::size_t i = 1; i < loops_.size(); ++i) threads.emplace_back([&loop = loops_[i]->loop] { loop.Run(); });
      loops_.front()->loop.Run();
      for (auto& loop : loops_) loop->loop.Stop();
    }
    return error_;
  }

 private:
  // An event loop with its acceptor. The accept and the retry wait use memory of their
  // own, so that accepting goes on however little memory is left.
  struct Loop {
    HandlerMemory accept_memory;  // outlive the loop, and so what is left in it
    HandlerMemory retry_memory;
    EventLoop loop;
    tcp::acceptor acceptor{loop.Context()};
    asio::steady_timer retry{loop.Context()};
  };

  void DoAccept(Loop& loop) {
    try {
      loop.acceptor.async_accept(asio::bind_allocator(
          HandlerAllocator<void>(loop.accept_memory),
          [this, &loop](boost::system::error_code ec, tcp::socket socket) { OnAccept(loop, ec, std::move(socket)); }));
    } catch (...) {
      Pause(loop, make_error_code(boost::system::errc::not_enough_memory));
    }
  }

  void OnAccept(Loop& loop, const boost::system::error_code& ec, tcp::socket socket) {
    if (!ec) {
      if (delay_ms_.load(std::memory_order_relaxed) != 0) delay_ms_.store(0, std::memory_order_relaxed);
      if (!Serve(loop, std::move(socket))) return Pause(loop, make_error_code(boost::system::errc::not_enough_memory));
      return DoAccept(loop);
    }
    if (!IsTemporary(ec)) return Fail(ServeError{ServeError::Step::kAccept, ec});
    Pause(loop, ec);
  }

  // Starts a session on the socket; false when there is no memory for one, and then the
  // socket closes, as if accept itself had run out of memory.
  bool Serve(Loop& loop, tcp::socket socket) noexcept {
    try {
      std::make_shared<Session>(std::move(socket), router_, budget_, loop.loop)->Start();
      return true;
    } catch (...) {
      return false;
    }
  }

  void Pause(Loop& loop, const boost::system::error_code& ec) {
    milliseconds delay;
    {
      // Failures are rare: the lock keeps the delays and their lines in one order.
      const std::lock_guard lock(pause_mutex_);
      const milliseconds last(delay_ms_.load(std::memory_order_relaxed));
      delay = last == milliseconds::zero() ? kFirstRetry : std::min(2 * last, kLastRetry);
      delay_ms_.store(delay.count(), std::memory_order_relaxed);
      try {
        const std::string line =
            "http: accept error: " + LowerCaseReason(ec.message()) + "; retrying in " + FormatDelay(delay) + "\n";
        process::WriteUnchecked(STDERR_FILENO, line);
      } catch (...) {  // no memory even for the line: the retry matters more
      }
    }
    try {
      loop.retry.expires_after(delay);
      loop.retry.async_wait(asio::bind_allocator(HandlerAllocator<void>(loop.retry_memory),
                                                 [this, &loop](boost::system::error_code) { DoAccept(loop); }));
    } catch (...) {  // the wait has memory of its own; should even that fail, serving ends
      Fail(ServeError{ServeError::Step::kAccept, ec});
    }
  }

  // Serving ends for good: every loop stops, and Run returns the first failure.
  void Fail(const ServeError& error) {
    {
      const std::lock_guard lock(pause_mutex_);
      if (failed_) return;
      failed_ = true;
      error_ = error;
    }
    for (auto& loop : loops_) loop->loop.Stop();
  }

  std::string port_;
  const Router& router_;
  MemoryBudget& budget_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::int64_t> delay_ms_{0};
  std::mutex pause_mutex_;  // guards the delay's growth, the lines, and error_
  bool failed_ = false;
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
