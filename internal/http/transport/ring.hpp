#pragma once

#include <liburing.h>

#include <algorithm>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/http/protocol/loop_storage.hpp"

namespace http {

// What a completion of a Ring goes to. Each submission names its owner and, in the low bits,
// which of the owner's operations it is, so that one object serves all of its operations.
class RingOwner {
 public:
  // The completion of `operation` with its result (bytes, a descriptor, or -errno) and
  // the kernel's flags (IORING_CQE_F_MORE: a multishot operation goes on). On the loop's
  // thread; nothing may be thrown from here.
  virtual void Completed(unsigned operation, int result, unsigned flags) noexcept = 0;

 protected:
  ~RingOwner() = default;
};

// A duration as the ring's timeouts take it (which read it when they are submitted, so it
// must outlive the submission).
constexpr __kernel_timespec KernelTime(std::chrono::nanoseconds time) {
  return {.tv_sec = time.count() / 1'000'000'000, .tv_nsec = time.count() % 1'000'000'000};
}

// Operations an owner tells apart: 0 to kRingOperations - 1.
inline constexpr unsigned kRingOperations = 8;

// A result that only a fault of ours gives: the descriptor is no socket (or no longer open),
// or the arguments are wrong. The client's doing (a reset, a broken pipe) is not among them.
constexpr bool Misused(int result) {
  return result == -EBADF || result == -ENOTSOCK || result == -EFAULT || result == -EINVAL;
}

// What answers a cancel (by a tag): it found the operation, it found none (it had completed
// already), or the operation is running and completes by itself.
constexpr bool CancelAnswered(int result) { return result == 0 || result == -ENOENT || result == -EALREADY; }

// Owners whose receive found no buffer free (ENOBUFS), waiting for buffers to come back, in
// the order they came: each turn, as many are woken as buffers were given back, so that a
// loop short of buffers re-arms no more receives than can have one, instead of all of them
// again and again. Every ring keeps its waiters here, so that the rule is one.
class BufferWaiters {
 public:
  // False when even the room to wait cannot be had: the owner goes on at once then.
  [[nodiscard]] bool Add(std::uint64_t tag) noexcept {
    try {
      tags_.push_back(tag);
      return true;
    } catch (...) {
      return false;
    }
  }
  // `returned` buffers came back since the last call: that many waiters, the first in line,
  // are handed to `wake`. None came back means none were out, since every one is given back
  // as soon as its completion is used: then all are woken.
  template <class Waker>
  void Wake(unsigned returned, Waker wake) {
    if (tags_.empty()) return;
    const std::size_t count = returned == 0 ? tags_.size() : std::min<std::size_t>(returned, tags_.size());
    // Out of the line before they are told: a woken owner may find no buffer again and wait anew.
    std::vector<std::uint64_t> woken(tags_.begin(), tags_.begin() + static_cast<std::ptrdiff_t>(count));
    tags_.erase(tags_.begin(), tags_.begin() + static_cast<std::ptrdiff_t>(count));
    for (const std::uint64_t tag : woken) wake(tag);
  }
  std::size_t Size() const { return tags_.size(); }

 private:
  std::vector<std::uint64_t> tags_;
};

// One event loop's io_uring: the submission and completion queues, and the receive buffers
// its connections share (a provided-buffer ring), so that a connection holds none while it
// waits. Submissions made during a turn go to the kernel with the next turn's one
// io_uring_enter, which also waits for completions.
//
// The ring is made disabled: the thread that runs the loop enables it (Enable), and is then
// the only one to submit, which lets the kernel defer its work on completions to that
// thread's next wait instead of interrupting it.
class Ring {
  struct Key {};

 public:
  // The receive buffers: enough of them for the connections that have input in one turn;
  // a connection that finds none waits for the next turn (ENOBUFS).
  static constexpr unsigned kBufferSize = kReadSize;
  static constexpr unsigned kBufferCount = 128;
  static constexpr std::uint16_t kBufferGroup = 0;

  // A ring with its buffers, or why the system gave none. Unavailable(error) tells a
  // system without io_uring (or without what this ring needs) from one that ran out of
  // descriptors or memory.
  [[nodiscard]] static boost::system::result<std::unique_ptr<Ring>> Make() noexcept;
  [[nodiscard]] static bool Unavailable(const boost::system::error_code& error) noexcept;

  explicit Ring(Key) {}
  ~Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // On the thread that runs the loop, before its first turn.
  [[nodiscard]] boost::system::error_code Enable() noexcept;
  // Submits what was queued, waits for a completion, and hands every completion there is
  // to its owner. An error only when the ring itself failed.
  [[nodiscard]] boost::system::error_code Turn() noexcept;

  // A free submission entry for `owner`'s `operation`; when the queue is full, what it
  // holds goes to the kernel first. Every submission has an owner, which counts it until
  // its (last) completion and outlives it: a completion must never reach an object freed
  // meanwhile, nor a new one made at the same address. For the same reason no operation
  // here acts on a descriptor number its owner may close before the operation completes:
  // the kernel may carry a submission out after later ones, and the number may by then
  // name another connection's socket. A connection's shutdown and close are system calls.
  io_uring_sqe* Submission(RingOwner& owner, unsigned operation) noexcept;
  // The tag of `owner`'s `operation`, as a cancel names it.
  static std::uint64_t Tag(RingOwner& owner, unsigned operation) noexcept {
    return reinterpret_cast<std::uint64_t>(&owner) | operation;
  }

  // A completion that no operation waited for, or a result only a fault gives: counted,
  // and an assertion where assertions are on (the sanitizer builds).
  void Unexpected() noexcept;
  // How many there were in this process, on every ring.
  static std::uint64_t UnexpectedCompletions() noexcept;

  // The bytes a receive completion brought, in the buffer its flags name; Recycle gives
  // that buffer back once they are used.
  std::string_view Received(int result, unsigned flags) const noexcept;
  void Recycle(unsigned flags) noexcept;
  // After a receive found no buffer: `owner`'s `operation` completes (with 0) once buffers
  // have come back, at the start of a turn (BufferWaiters). False when it cannot wait.
  [[nodiscard]] bool AwaitBuffers(RingOwner& owner, unsigned operation) noexcept {
    return buffer_waiters_.Add(Tag(owner, operation));
  }
  // Receives wait for buffers: one armed now would pass them in line.
  bool BuffersAwaited() const noexcept { return buffer_waiters_.Size() != 0; }

  // The receive buffers' pages go back to the system at the start of the next turn, and each
  // comes back, zeroed, when a receive next fills it. Not at once: a completion still to be
  // handed over in this turn may have bytes in one of them.
  void ReleaseBuffers() noexcept { release_buffers_ = true; }

  int Descriptor() const noexcept { return ring_.ring_fd; }

 private:
  io_uring_sqe* Entry() noexcept;
  char* Buffer(unsigned id) const noexcept { return static_cast<char*>(buffers_) + std::size_t{id} * kBufferSize; }
  void Give(unsigned id) noexcept;

  io_uring ring_{};
  bool ready_ = false;
  void* buffer_ring_memory_ = nullptr;
  io_uring_buf_ring* buffer_ring_ = nullptr;
  void* buffers_ = nullptr;  // mapped: their pages can be given back while the kernel holds them
  unsigned given_ = 0;       // buffers given back in this turn, not yet visible to the kernel
  bool release_buffers_ = false;
  BufferWaiters buffer_waiters_;
};

}  // namespace http
