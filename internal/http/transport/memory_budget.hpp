#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>

#include "internal/http/protocol/conversation.hpp"

namespace http {

// What the unfinished requests of all connections together may hold beyond each
// connection's allowance: the heads still arriving, the heads parsed and the bodies
// gathered so far. Ordinary requests fit in the allowance and never touch the budget.
inline constexpr std::size_t kRequestBudget = std::size_t{256} << 20;
inline constexpr std::size_t kConnectionAllowance = 32 << 10;

// What the replies that connections hold unsent may come to together beyond each one's
// allowance. A client that does not read makes its connection hold replies: up to
// kUnsentReplyLimit of them, and one more, while the connections together hold less than
// this; beyond it, a connection that holds replies answers its next request only once they
// have been sent (one at a time), so that clients that never read cannot make the process
// hold more than this, and a reply each. Ordinary replies fit in the allowance and never
// touch the count.
inline constexpr std::size_t kReplyBudget = std::size_t{64} << 20;
inline constexpr std::size_t kReplyAllowance = 64 << 10;

// A process-wide count of bytes, shared by every event loop. A connection that needs more
// than the budget has left waits in line, first come first served, and is told on any
// thread once its bytes are taken for it; bytes given back go to the waiters first.
class MemoryBudget {
 public:
  class Waiter {
   public:
    virtual ~Waiter() = default;

   private:
    friend class MemoryBudget;

    // The bytes it waited for are now its own. Called on any thread, possibly before Wait
    // returns; it must hand the news to its own thread and return true, or return false
    // when it cannot (memory ran out): then the bytes go back and it stays first in line.
    virtual bool Granted() noexcept = 0;

    Waiter* next_ = nullptr;
    std::size_t wanted_ = 0;
  };

  explicit MemoryBudget(std::size_t limit, std::size_t reply_limit = kReplyBudget)
      : limit_(limit), reply_limit_(reply_limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes `bytes` when they fit and nobody waits for memory already.
  [[nodiscard]] bool TryTake(std::size_t bytes) noexcept;
  // Takes `bytes` even beyond the limit: for one that already holds memory and must not
  // wait for more, since those in line may be waiting for what it holds.
  void Take(std::size_t bytes) noexcept { used_.fetch_add(bytes); }
  // Queues `waiter` for `bytes`. It must stay alive until its Granted() returns true.
  void Wait(Waiter& waiter, std::size_t bytes) noexcept;
  void Give(std::size_t bytes) noexcept;

  std::size_t Used() const noexcept { return used_.load(); }
  std::size_t Waiting() const noexcept { return waiting_.load(); }

  // The unsent replies beyond the allowances (UnsentReplies counts them), and whether they
  // are past their bound.
  std::size_t Replies() const noexcept { return replies_.load(std::memory_order_relaxed); }
  bool RepliesOver() const noexcept { return Replies() > reply_limit_; }

 private:
  friend class UnsentReplies;

  // Takes `bytes` if they fit: within the limit, or alone when nothing else is held, so
  // that a request larger than the whole budget is still served in its turn.
  bool Fits(std::size_t bytes) noexcept;
  void GrantLocked() noexcept;

  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> waiting_{0};
  std::mutex mutex_;  // guards the line
  Waiter* first_ = nullptr;
  Waiter* last_ = nullptr;
  const std::size_t reply_limit_;
  std::atomic<std::size_t> replies_{0};
};

// One connection's unsent replies as the budget counts them: what passes the allowance. Four
// bytes of the connection's own; the budget is handed in, as the connection holds it already.
class UnsentReplies {
 public:
  // The connection holds `held` bytes of replies not yet sent; 0 before it ends.
  void Count(MemoryBudget& budget, std::size_t held) noexcept {
    const auto beyond = static_cast<std::uint32_t>(std::min<std::size_t>(
        held > kReplyAllowance ? held - kReplyAllowance : 0, std::numeric_limits<std::uint32_t>::max()));
    if (beyond == counted_) return;
    if (beyond > counted_) {
      budget.replies_.fetch_add(beyond - counted_, std::memory_order_relaxed);
    } else {
      budget.replies_.fetch_sub(counted_ - beyond, std::memory_order_relaxed);
    }
    counted_ = beyond;
  }

  // How much the conversation may frame before it stops for its replies to be sent: one
  // reply at a time while the connections together hold too much.
  static std::size_t Limit(const MemoryBudget& budget) noexcept { return budget.RepliesOver() ? 1 : kUnsentReplyLimit; }

 private:
  std::uint32_t counted_ = 0;
};

}  // namespace http
