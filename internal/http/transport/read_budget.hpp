#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

#include "internal/http/protocol/conversation.hpp"
#include "internal/http/protocol/loop_storage.hpp"
#include "internal/http/transport/event_loop.hpp"
#include "internal/http/transport/memory_budget.hpp"

namespace http {

// What one connection takes from the MemoryBudget to read on. Nothing while its unfinished
// request and one more read fit in the allowance; beyond it, the most the request may come
// to hold, so that a request once let in finishes without waiting again.
//
// `Owner` is the connection: when the memory it waited for is its own, Owner::OnGranted
// runs on `loop`, and calls TakeGranted there.
template <class Owner>
class ReadBudget : private MemoryBudget::Waiter {
 public:
  ReadBudget(MemoryBudget& budget, EventLoop& loop) : budget_(budget), loop_(loop) {}
  ~ReadBudget() override {
    if (granted_ != 0) budget_.Give(granted_);
  }
  ReadBudget(const ReadBudget&) = delete;
  ReadBudget& operator=(const ReadBudget&) = delete;

  // What the connection needs to read on, with `held` bytes of its unfinished request
  // (unparsed input and what the conversation holds).
  static std::size_t Needed(const Conversation& conversation, std::size_t held) {
    if (conversation.Done()) return 0;
    if (held + kReadSize <= kConnectionAllowance) return 0;
    return BeyondAllowance(std::max(held, conversation.MostHeld()) + kReadSize);
  }

  // Takes `needed`; false when the connection has to wait for it (`owner` is kept until
  // then: only then is a reference to it made, which costs two atomic operations).
  bool Cover(std::size_t needed, Owner& owner) {
    if (needed <= granted_) return true;
    // A request let in may still pass its bound by a read (the start of the next one in the
    // same read): that little is taken without waiting.
    if (granted_ != 0 && needed - granted_ <= kReadSize) {
      budget_.Take(needed - granted_);
      granted_ = needed;
      return true;
    }
    // Anyone who waits holds nothing of the budget, so that those let in can always finish
    // and give back; waiting never holds up what it waits for.
    if (granted_ != 0) budget_.Give(std::exchange(granted_, 0));
    if (budget_.TryTake(needed)) {
      granted_ = needed;
      return true;
    }
    wanted_ = needed;
    waiting_ = owner.shared_from_this();
    budget_.Wait(*this, wanted_);
    return false;
  }

  // Gives back what the connection no longer needs, with `held` bytes of its unfinished
  // request. Nothing to do while it holds nothing of the budget, which is after most reads.
  void Settle(const Conversation& conversation, std::size_t held) {
    if (granted_ != 0) GiveBeyond(Needed(conversation, held));
  }

  // On the loop, in Owner::OnGranted: what was waited for is the connection's.
  void TakeGranted() noexcept {
    granted_ += std::exchange(wanted_, 0);
    waiting_.reset();
  }

  bool Waiting() const { return waiting_ != nullptr; }
  MemoryBudget& Budget() const { return budget_; }

 private:
  void GiveBeyond(std::size_t needed) {
    if (granted_ > needed) {
      budget_.Give(granted_ - needed);
      granted_ = needed;
    }
  }
  static std::size_t BeyondAllowance(std::size_t bytes) {
    return bytes > kConnectionAllowance ? bytes - kConnectionAllowance : 0;
  }

  // On whichever thread gave the memory back: only the wake-up is sent from here, through
  // the loop's mailbox.
  bool Granted() noexcept override {
    return loop_.Post([owner = waiting_] { owner->OnGranted(); });
  }

  MemoryBudget& budget_;
  EventLoop& loop_;
  std::size_t granted_ = 0;         // taken from the budget for this connection
  std::size_t wanted_ = 0;          // waited for
  std::shared_ptr<Owner> waiting_;  // keeps the connection while it waits in line
};

}  // namespace http
