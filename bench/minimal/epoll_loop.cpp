// The epoll loop: edge-triggered, non-blocking read() and write(), one loop per thread on a
// listener of its own.

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include "bench/minimal/connections.hpp"
#include "bench/minimal/loop.hpp"
#include "internal/process/descriptor.hpp"

namespace minimal {
namespace {

using Clock = std::chrono::steady_clock;

// The tags of the two descriptors that are not connections (a connection's tag is its address).
constexpr std::uint64_t kListenerTag = 0;
constexpr std::uint64_t kStopTag = 1;

// When accept fails for want of descriptors or memory, the listener rests this long: its
// readiness is edge-triggered, so it is tried again by the clock and not by an event.
constexpr auto kAcceptRest = std::chrono::milliseconds(100);

struct Connection : Peer {
  using Peer::Peer;

  bool readable = true;  // until a read says otherwise: data may have come with the connection
  bool hung_up = false;  // the peer's end came: read on to it, since no edge follows
  bool writable = true;
};

class EpollLoop final : public Loop {
 public:
  EpollLoop(process::Descriptor epoll, int listener) : epoll_(std::move(epoll)), listener_(listener) {}

  Outcome<void> Run() override {
    std::array<epoll_event, 256> events;
    for (;;) {
      const int timeout = resting_ ? kAcceptRest.count() : -1;
      const int ready = ::epoll_wait(epoll_.get(), events.data(), events.size(), timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return SystemFailure("epoll_wait");
      }
      for (int i = 0; i < ready; ++i) {
        const std::uint64_t tag = events[i].data.u64;
        if (tag == kStopTag) return {};
        if (tag == kListenerTag) {
          Accept();
        } else {
          auto* connection = reinterpret_cast<Connection*>(tag);
          if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) connection->readable = true;
          if (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) connection->hung_up = true;
          if (events[i].events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) connection->writable = true;
          if (!Serve(*connection)) connections_.Remove(connection);
        }
      }
      if (resting_ && Clock::now() >= rest_until_) {
        resting_ = false;
        Accept();
      }
    }
  }

 private:
  void Accept() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        resting_ = true;
        rest_until_ = Clock::now() + kAcceptRest;
        return;
      }
      Connection* const connection = connections_.Add(process::Descriptor(fd));
      if (connection == nullptr) continue;
      epoll_event event{};
      event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      event.data.u64 = reinterpret_cast<std::uint64_t>(connection);
      if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) connections_.Remove(connection);
    }
  }

  // Reads and writes what the connection allows now; false once it is done with.
  bool Serve(Connection& c) {
    for (;;) {
      // A read shorter than the buffer emptied the socket: the next byte brings a new edge,
      // so the read that would only say EAGAIN is saved. Not so once the peer's end has come
      // with the bytes: nothing follows it, so the loop reads on until read() says 0.
      while (c.readable && !c.replies.Backlogged()) {
        const ssize_t n = ::read(c.socket.get(), input_.data(), input_.size());
        if (n > 0) {
          c.replies.Owe(c.requests.Feed({input_.data(), static_cast<std::size_t>(n)}));
          if (static_cast<std::size_t>(n) < input_.size() && !c.hung_up) c.readable = false;
        } else if (n == 0) {
          c.readable = false;
          c.ended = true;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
          c.readable = false;
        } else if (errno != EINTR) {
          return false;
        }
      }
      while (c.writable && !c.replies.Idle()) {
        const auto bytes = c.replies.Next();
        const ssize_t n = ::write(c.socket.get(), bytes.data(), bytes.size());
        if (n >= 0) {
          c.replies.Sent(static_cast<std::size_t>(n));
          if (static_cast<std::size_t>(n) < bytes.size()) c.writable = false;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
          c.writable = false;
        } else if (errno != EINTR) {
          return false;
        }
      }
      if (c.ended && c.replies.Idle()) return false;
      // Writing brought the backlog down while input waits unread: read on, since no edge
      // will come for bytes that are already there.
      if (!c.readable || c.replies.Backlogged()) return true;
    }
  }

  process::Descriptor epoll_;
  const int listener_;
  bool resting_ = false;
  Clock::time_point rest_until_;
  std::array<char, 16384> input_;  // one for the loop: a connection keeps no input between reads
  Connections<Connection> connections_;
};

}  // namespace

Outcome<std::unique_ptr<Loop>> MakeEpollLoop(int listener, int stop) {
  // The listener is this loop's alone; accept() runs until it says EAGAIN.
  if (const int flags = ::fcntl(listener, F_GETFL); flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) < 0) {
    return SystemFailure("fcntl (listener)");
  }
  process::Descriptor epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (epoll.get() < 0) return SystemFailure("epoll_create1");
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.u64 = kListenerTag;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, listener, &event) != 0) return SystemFailure("epoll_ctl (listener)");
  // Level-triggered and never read: once written, it wakes every loop until each has ended.
  event.events = EPOLLIN;
  event.data.u64 = kStopTag;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, stop, &event) != 0) return SystemFailure("epoll_ctl (stop)");
  return std::unique_ptr<Loop>(std::make_unique<EpollLoop>(std::move(epoll), listener));
}

}  // namespace minimal
