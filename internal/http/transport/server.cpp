#include "internal/http/transport/server.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/ascii/ascii.hpp"
#include "internal/http/api/buffer_reuse.hpp"
#include "internal/http/transport/event_loop.hpp"
#include "internal/http/transport/handler_memory.hpp"
#include "internal/http/transport/listener.hpp"
#include "internal/http/transport/memory_budget.hpp"
#include "internal/http/transport/session.hpp"
#include "internal/process/cpus.hpp"
#include "internal/process/descriptor.hpp"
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

// The acceptor lives on the first event loop and hands each socket to the next loop in
// turn: sockets for another loop go through that loop's mailbox, as a descriptor, and are
// opened there, so that every loop's own objects are touched by its thread alone.
class Server {
 public:
  Server(std::string_view port, const Router& router, MemoryBudget& budget)
      : port_(port), router_(router), budget_(budget) {}

  ~Server() {
    retry_.reset();
    acceptor_.reset();
  }

  // Whatever start-up cannot have (loops, their descriptors, threads, the listener) is
  // the error returned; nothing here throws.
  ServeError Run() noexcept {
    if (auto opened = OpenLoops(); !opened) return opened.error();
    try {
      acceptor_.emplace(loops_.front()->Context());
      retry_.emplace(loops_.front()->Context());
    } catch (...) {
      return ServeError{ServeError::Step::kSocket, make_error_code(boost::system::errc::not_enough_memory)};
    }
    if (auto listening = Listen(*acceptor_, port_); !listening) return listening.error();
    boost::system::error_code ec;
    const auto local = acceptor_->local_endpoint(ec);
    if (ec) return ServeError{ServeError::Step::kListen, ec};
    protocol_ = local.protocol();
    DoAccept();
    return RunLoops();
  }

 private:
  // One loop for each CPU the process may use.
  boost::system::result<void, ServeError> OpenLoops() noexcept {
    try {
      const std::size_t count = process::UsableCpuCount();
      loops_.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        auto loop = EventLoop::Make();
        if (!loop) return ServeError{ServeError::Step::kEventLoop, loop.error()};
        loops_.push_back(std::move(*loop));
      }
    } catch (...) {
      return ServeError{ServeError::Step::kEventLoop, make_error_code(boost::system::errc::not_enough_memory)};
    }
    return {};
  }

  // The first loop runs on this thread, every other on one of its own. A thread that cannot
  // be had ends serving; the loops already running are stopped before their threads are
  // joined, or the joins would wait for ever.
  ServeError RunLoops() noexcept {
    std::vector<std::jthread> threads;
    try {
      threads.reserve(loops_.size() - 1);
      for (std::size_t i = 1; i < loops_.size(); ++i) threads.emplace_back([&loop = *loops_[i]] { (void)loop.Run(); });
    } catch (const std::system_error& e) {
      error_ = ServeError{ServeError::Step::kThread, boost::system::error_code(e.code())};
    } catch (...) {
      error_ = ServeError{ServeError::Step::kThread, make_error_code(boost::system::errc::not_enough_memory)};
    }
    if (threads.size() + 1 == loops_.size()) (void)loops_.front()->Run();
    for (auto& loop : loops_) loop->Stop();
    threads.clear();
    // Long requests running elsewhere post back to their loops: they end before the loops go.
    for (auto& loop : loops_) loop->StopJobs();
    return error_;
  }

  // The accept and the retry wait use memory of their own, so that accepting goes on
  // however little memory is left.
  void DoAccept() {
    try {
      acceptor_->async_accept(asio::bind_allocator(
          HandlerAllocator<void>(accept_memory_),
          [this](boost::system::error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); }));
    } catch (...) {
      Pause(make_error_code(boost::system::errc::not_enough_memory));
    }
  }

  void OnAccept(const boost::system::error_code& ec, tcp::socket socket) {
    if (!ec) {
      delay_ = milliseconds::zero();
      EventLoop& target = *loops_[next_];
      next_ = (next_ + 1) % loops_.size();
      if (!Hand(target, std::move(socket))) return Pause(make_error_code(boost::system::errc::not_enough_memory));
      return DoAccept();
    }
    if (!IsTemporary(ec)) return Fail(ServeError{ServeError::Step::kAccept, ec});
    Pause(ec);
  }

  // Starts a session on the socket in `loop`; false when there is no memory for it, and
  // then the socket closes, as if accept itself had run out of memory.
  bool Hand(EventLoop& loop, tcp::socket socket) noexcept {
    if (&loop == loops_.front().get()) return Serve(loop, std::move(socket));
    boost::system::error_code ignored;
    // Owned on the way: a task dropped unrun, or a socket that cannot be opened there, closes it.
    return loop.Post([this, &loop, handed = process::Descriptor(socket.release(ignored))]() mutable {
      try {
        tcp::socket opened(loop.Context());
        boost::system::error_code ec;
        if (opened.assign(protocol_, handed.get(), ec); ec) return;
        handed.release();
        Serve(loop, std::move(opened));
      } catch (...) {  // no memory for the socket on this loop
      }
    });
  }

  bool Serve(EventLoop& loop, tcp::socket socket) noexcept {
    try {
      std::make_shared<Session>(TcpSocket(std::move(socket), loop.Context()), router_, budget_, loop)->Start();
      return true;
    } catch (...) {
      return false;
    }
  }

  void Pause(const boost::system::error_code& ec) {
    delay_ = delay_ == milliseconds::zero() ? kFirstRetry : std::min(2 * delay_, kLastRetry);
    try {
      const std::string line =
          "http: accept error: " + ascii::Lowered(ec.message()) + "; retrying in " + FormatDelay(delay_) + "\n";
      process::WriteUnchecked(STDERR_FILENO, line);
    } catch (...) {  // no memory even for the line: the retry matters more
    }
    try {
      retry_->expires_after(delay_);
      retry_->async_wait(asio::bind_allocator(HandlerAllocator<void>(retry_memory_),
                                              [this](boost::system::error_code) { DoAccept(); }));
    } catch (...) {  // the wait has memory of its own; should even that fail, serving ends
      Fail(ServeError{ServeError::Step::kAccept, ec});
    }
  }

  // Serving ends for good: on the first loop, which Run then leaves.
  void Fail(const ServeError& error) {
    error_ = error;
    loops_.front()->Context().stop();
  }

  std::string port_;
  const Router& router_;
  MemoryBudget& budget_;
  // These outlive the loops, and so every operation left in a loop.
  HandlerMemory<> accept_memory_;
  HandlerMemory<> retry_memory_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::optional<tcp::acceptor> acceptor_;
  std::optional<asio::steady_timer> retry_;
  tcp protocol_ = tcp::v6();
  std::size_t next_ = 0;
  milliseconds delay_{0};
  ServeError error_;
};

}  // namespace

ServeError ListenAndServe(std::string_view port, const Router& router, MemoryBudget& budget) {
  return Server(port, router, budget).Run();
}

ServeError ListenAndServe(std::string_view port, const Router& router) {
  MemoryBudget budget(kRequestBudget);  // outlives the server, and so every session
  return ListenAndServe(port, router, budget);
}

}  // namespace http
