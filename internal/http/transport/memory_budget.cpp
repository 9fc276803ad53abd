#include "internal/http/transport/memory_budget.hpp"

namespace http {

bool MemoryBudget::Fits(std::size_t bytes) noexcept {
  std::size_t used = used_.load();
  do {
    if (used != 0 && (used > limit_ || bytes > limit_ - used)) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return true;
}

bool MemoryBudget::TryTake(std::size_t bytes) noexcept {
  // Those in line come first: taking past them could keep one waiting for ever.
  return waiting_.load() == 0 && Fits(bytes);
}

void MemoryBudget::Wait(Waiter& waiter, std::size_t bytes) noexcept {
  const std::lock_guard lock(mutex_);
  waiter.wanted_ = bytes;
  waiter.next_ = nullptr;
  (last_ ? last_->next_ : first_) = &waiter;
  last_ = &waiter;
  waiting_.fetch_add(1);
  // Bytes given back between the failed take and the count above found nobody to wake.
  GrantLocked();
}

void MemoryBudget::Give(std::size_t bytes) noexcept {
  used_.fetch_sub(bytes);
  // Sequentially consistent with the count in Wait: either this sees the waiter, or the
  // waiter's own GrantLocked sees these bytes.
  if (waiting_.load() == 0) return;
  const std::lock_guard lock(mutex_);
  GrantLocked();
}

void MemoryBudget::GrantLocked() noexcept {
  while (first_ != nullptr && Fits(first_->wanted_)) {
    // Off the line before it is told: once told, it may go on, wait again or end.
    Waiter* const waiter = first_;
    const std::size_t wanted = waiter->wanted_;
    first_ = waiter->next_;
    if (first_ == nullptr) last_ = nullptr;
    waiting_.fetch_sub(1);
    if (!waiter->Granted()) {
      waiter->next_ = first_;
      first_ = waiter;
      if (last_ == nullptr) last_ = waiter;
      waiting_.fetch_add(1);
      used_.fetch_sub(wanted);
      return;
    }
  }
}

}  // namespace http
