#include "internal/http/transport/server.hpp"

#include <sys/socket.h>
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
#include "internal/http/transport/ring.hpp"
#include "internal/http/transport/session.hpp"
#include "internal/http/transport/uring_session.hpp"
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
//
// The loops run on io_uring where the system lets the first of them have a ring, and on
// Asio's epoll reactor otherwise (Ring::Unavailable): decided once, for all of them. On
// io_uring the listener's accepts are one multishot operation on the first loop's ring.
class Server final : private RingOwner {
 public:
  Server(std::string_view port, const Router& router, MemoryBudget& budget, const std::function<void()>& serving)
      : port_(port), router_(router), budget_(budget), serving_(serving) {}

  ~Server() {
    retry_.reset();
    acceptor_.reset();
  }

  // Whatever start-up cannot have (loops, their descriptors, threads, the listener) is
  // the error returned; nothing here throws.
  ServeError Run() noexcept {
    if (auto opened = OpenLoops(); !opened) return opened.error();
    auto listening = Listen(port_);
    if (!listening) return listening.error();
    listener_.emplace(std::move(listening->socket));
    if (transport_ == Transport::kUring) {
      ArmAccept();
      return RunLoops();
    }
    protocol_ = listening->family == AF_INET6 ? tcp::v6() : tcp::v4();
    try {
      acceptor_.emplace(loops_.front()->Context());
      retry_.emplace(loops_.front()->Context());
    } catch (...) {
      return ServeError{ServeError::Step::kSocket, make_error_code(boost::system::errc::not_enough_memory)};
    }
    boost::system::error_code ec;
    if (acceptor_->assign(protocol_, listener_->get(), ec); ec) return ServeError{ServeError::Step::kListen, ec};
    listener_->release();
    DoAccept();
    return RunLoops();
  }

 private:
  enum Operation : unsigned { kAccept, kAcceptRetry, kAcceptCancel };

  // One loop for each CPU the process may use.
  boost::system::result<void, ServeError> OpenLoops() noexcept {
    try {
      const std::size_t count = process::UsableCpuCount();
      loops_.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        auto loop = EventLoop::Make(transport_);
        if (!loop && i == 0 && Ring::Unavailable(loop.error())) {
          transport_ = Transport::kEpoll;
          loop = EventLoop::Make(transport_);
        }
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
      for (std::size_t i = 1; i < loops_.size(); ++i) {
        threads.emplace_back([this, &loop = *loops_[i]] {
          // The ring itself failed: serving ends, from the first loop.
          if (const auto ec = loop.Run()) {
            while (!loops_.front()->Post([this, ec] { Fail(ServeError{ServeError::Step::kEventLoop, ec}); })) {
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
          }
        });
      }
    } catch (const std::system_error& e) {
      error_ = ServeError{ServeError::Step::kThread, boost::system::error_code(e.code())};
    } catch (...) {
      error_ = ServeError{ServeError::Step::kThread, make_error_code(boost::system::errc::not_enough_memory)};
    }
    if (threads.size() + 1 == loops_.size()) {
      AnnounceServing();
      if (const auto ec = loops_.front()->Run()) error_ = ServeError{ServeError::Step::kEventLoop, ec};
    }
    for (auto& loop : loops_) loop->Stop();
    threads.clear();
    // Long requests running elsewhere post back to their loops: they end before the loops go.
    for (auto& loop : loops_) loop->StopJobs();
    return error_;
  }

  // A loop runs once it reads its mail: the last of them to read this says that all do.
  void AnnounceServing() noexcept {
    if (!serving_) return;
    for (auto& loop : loops_) {
      while (!loop->Post([this] {
        if (loops_running_.fetch_add(1) + 1 == loops_.size()) serving_();
      })) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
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
    return Hand(loop, process::Descriptor(socket.release(ignored)));
  }

  bool Hand(EventLoop& loop, process::Descriptor socket) noexcept {
    if (&loop == loops_.front().get()) return Serve(loop, std::move(socket));
    // Owned on the way: a task dropped unrun, or a socket that cannot be opened there, closes it.
    return loop.Post([this, &loop, handed = std::move(socket)]() mutable {
      [[maybe_unused]] const bool served = Serve(loop, std::move(handed));
    });
  }

  bool Serve(EventLoop& loop, process::Descriptor socket) noexcept {
    try {
      if (transport_ == Transport::kUring) {
        std::make_shared<UringSession>(std::move(socket), router_, budget_, loop, *loop.UringRing())->Start();
        return true;
      }
      tcp::socket opened(loop.Context());
      boost::system::error_code ec;
      if (opened.assign(protocol_, socket.get(), ec); ec) return true;  // it closes, as if its client had gone
      socket.release();
      return Serve(loop, std::move(opened));
    } catch (...) {  // no memory for the socket or its session on this loop
      return false;
    }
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
    if (transport_ == Transport::kUring) return RetryLater();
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
    loops_.front()->Halt();
  }

  Ring& FirstRing() { return *loops_.front()->UringRing(); }

  void ArmAccept() {
    io_uring_prep_multishot_accept(FirstRing().Submission(*this, kAccept), listener_->get(), nullptr, nullptr,
                                   SOCK_CLOEXEC);
    accepting_ = true;
  }

  // The multishot accept stops (or is cancelled) until the pause is over.
  void RetryLater() {
    if (accepting_) io_uring_prep_cancel64(FirstRing().Submission(*this, kAcceptCancel), Ring::Tag(*this, kAccept), 0);
    retry_time_ = KernelTime(delay_);
    io_uring_prep_timeout(FirstRing().Submission(*this, kAcceptRetry), &retry_time_, 0, 0);
    retrying_ = true;
  }

  void Completed(unsigned operation, int result, unsigned flags) noexcept override {
    if (operation == kAcceptCancel) {
      if (!CancelAnswered(result)) FirstRing().Unexpected();
      return;
    }
    if (operation == kAcceptRetry) {
      if (result != -ETIME) FirstRing().Unexpected();
      retrying_ = false;
      if (!accepting_) ArmAccept();
      return;
    }
    if ((flags & IORING_CQE_F_MORE) == 0) accepting_ = false;
    if (result >= 0) {
      delay_ = milliseconds::zero();
      EventLoop& target = *loops_[next_];
      next_ = (next_ + 1) % loops_.size();
      if (!Hand(target, process::Descriptor(result)))
        return Pause(make_error_code(boost::system::errc::not_enough_memory));
      if (!accepting_ && !retrying_) ArmAccept();
      return;
    }
    if (result == -ECANCELED) return;  // paused: the retry arms it again
    if (Misused(result)) FirstRing().Unexpected();
    const boost::system::error_code ec(-result, boost::system::system_category());
    if (!IsTemporary(ec)) return Fail(ServeError{ServeError::Step::kAccept, ec});
    Pause(ec);
  }

  std::string port_;
  const Router& router_;
  MemoryBudget& budget_;
  const std::function<void()>& serving_;
  std::atomic<std::size_t> loops_running_ = 0;
  // These outlive the loops, and so every operation left in a loop: the listener's number
  // stays its own while the first loop's ring may still act on it.
  HandlerMemory<> accept_memory_;
  HandlerMemory<> retry_memory_;
  std::optional<process::Descriptor> listener_;  // until the epoll transport's acceptor takes it
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::optional<tcp::acceptor> acceptor_;
  std::optional<asio::steady_timer> retry_;
  tcp protocol_ = tcp::v6();
  std::size_t next_ = 0;
  milliseconds delay_{0};
  ServeError error_;
  Transport transport_ = Transport::kUring;  // until the first loop cannot have a ring
  // The io_uring transport's accept: the multishot operation is armed, a pause is pending.
  bool accepting_ = false;
  bool retrying_ = false;
  __kernel_timespec retry_time_{};  // read by the ring when the pause's timer is submitted
};

}  // namespace

ServeError ListenAndServe(std::string_view port, const Router& router, MemoryBudget& budget,
                          const std::function<void()>& serving) {
  return Server(port, router, budget, serving).Run();
}

ServeError ListenAndServe(std::string_view port, const Router& router, const std::function<void()>& serving) {
  MemoryBudget budget(kRequestBudget);  // outlives the server, and so every session
  return ListenAndServe(port, router, budget, serving);
}

}  // namespace http
