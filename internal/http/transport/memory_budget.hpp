#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

namespace http {

// What the unfinished requests of all connections together may hold beyond each
// connection's allowance: the heads still arriving, the heads parsed and the bodies
// gathered so far. Ordinary requests fit in the allowance and never touch the budget.
inline constexpr std::size_t kRequestBudget = std::size_t{256} << 20;
inline constexpr std::size_t kConnectionAllowance = 32 << 10;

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

  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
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

 private:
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
};

}  // namespace http
