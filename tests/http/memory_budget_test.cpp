/*
 * Tests MemoryBudget's accounting and its queue of waiters. TryTake succeeds only while the bytes
 * fit and no one is queued. Wait grants at once when it can and otherwise queues the waiter. Give
 * hands returned bytes to queued waiters strictly in turn through Granted. A final test runs two
 * threads against one budget to check that no grant is lost.
 */
#include "internal/http/transport/memory_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace http {
namespace {

// Records the order in which waiters are told; can refuse to be told.
class Recorder : public MemoryBudget::Waiter {
 public:
  Recorder(std::vector<int>& told, int id) : told_(told), id_(id) {}
  bool refuse = false;

 private:
  // Returning false refuses the grant, which leaves the waiter queued and returns its bytes to the
  // budget.
  bool Granted() noexcept override {
    if (refuse) return false;
    told_.push_back(id_);
    return true;
  }

  std::vector<int>& told_;
  int id_;
};

TEST(MemoryBudget, TakesWhatFitsAndGivesBack) {
  MemoryBudget budget(100);
  EXPECT_TRUE(budget.TryTake(60));
  EXPECT_TRUE(budget.TryTake(40));
  EXPECT_FALSE(budget.TryTake(1));
  budget.Give(50);
  EXPECT_EQ(budget.Used(), 50u);
  // After 60 + 40 fill the budget and 50 comes back, 50 are free, so 51 cannot fit but 50 can.
  EXPECT_FALSE(budget.TryTake(51));
  EXPECT_TRUE(budget.TryTake(50));
}

TEST(MemoryBudget, WaitersAreServedInTurnAndNewcomersQueueBehindThem) {
  MemoryBudget budget(100);
  std::vector<int> told;
  Recorder first(told, 1), second(told, 2), third(told, 3);
  ASSERT_TRUE(budget.TryTake(100));
  budget.Wait(first, 30);
  budget.Wait(second, 50);
  budget.Wait(third, 10);
  EXPECT_EQ(budget.Waiting(), 3u);
  // Another's small take would fit after the first give, but it must not pass the line.
  budget.Give(40);
  // 100 used minus 40 given is 60; first's 30 fits (90 used), but second's 50 does not, so the
  // queue stops there.
  EXPECT_EQ(told, (std::vector<int>{1}));
  // Ten bytes are free, yet the take fails because waiters are queued ahead of it.
  EXPECT_FALSE(budget.TryTake(5));
  budget.Give(60);
  // The give leaves 30 used; second then takes 50 (80 used) and third 10 (90 used).
  EXPECT_EQ(told, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(budget.Used(), 30u + 50u + 10u);
  EXPECT_EQ(budget.Waiting(), 0u);
}

TEST(MemoryBudget, WaiterIsToldAtOnceWhenMemoryCameBackBeforeItQueued) {
  MemoryBudget budget(100);
  std::vector<int> told;
  Recorder waiter(told, 1);
  budget.Wait(waiter, 100);
  EXPECT_EQ(told, (std::vector<int>{1}));
  EXPECT_EQ(budget.Used(), 100u);
}

TEST(MemoryBudget, RequestLargerThanTheBudgetGoesAloneOnceNothingIsHeld) {
  MemoryBudget budget(100);
  std::vector<int> told;
  Recorder large(told, 1);
  ASSERT_TRUE(budget.TryTake(10));
  // 500 exceeds the whole budget, so it is granted only once nothing is held, and then it takes
  // more than the limit.
  budget.Wait(large, 500);
  EXPECT_TRUE(told.empty());
  budget.Give(10);
  EXPECT_EQ(told, (std::vector<int>{1}));
  EXPECT_FALSE(budget.TryTake(1));
}

TEST(MemoryBudget, WaiterThatCannotBeToldStaysFirstAndTheBytesGoBack) {
  MemoryBudget budget(100);
  std::vector<int> told;
  Recorder first(told, 1), second(told, 2);
  ASSERT_TRUE(budget.TryTake(100));
  first.refuse = true;
  budget.Wait(first, 20);
  budget.Wait(second, 20);
  // Used drops to 0, first refuses its 20, and second is not served past first.
  budget.Give(100);
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(budget.Used(), 0u);
  first.refuse = false;
  // A give of nothing still serves the queue: both 20-byte waiters now fit and are granted in
  // order.
  budget.Give(0);
  EXPECT_EQ(told, (std::vector<int>{1, 2}));
}

// Two threads, as two event loops, take and wait for more than the budget holds; every
// waiter is told once, and all the memory comes back.
TEST(MemoryBudget, LoopsSharingItLoseNoWakeUp) {
  MemoryBudget budget(1000);
  class Counter : public MemoryBudget::Waiter {
   public:
    std::atomic<int> told{0};

   private:
    bool Granted() noexcept override {
      told.fetch_add(1);
      return true;
    }
  };
  constexpr int kRounds = 20000;
  auto loop = [&budget](Counter& counter) {
    for (int i = 0; i < kRounds; ++i) {
      if (budget.TryTake(600)) {
        budget.Give(600);
        continue;
      }
      // The count is read before Wait, so the spin below ends whether the grant comes inside Wait
      // or from the other thread's Give.
      const int before = counter.told.load();
      budget.Wait(counter, 600);
      while (counter.told.load() == before) std::this_thread::yield();
      budget.Give(600);
    }
  };
  Counter a, b;
  {
    std::jthread first(loop, std::ref(a));
    std::jthread second(loop, std::ref(b));
  }
  EXPECT_EQ(budget.Used(), 0u);
  EXPECT_EQ(budget.Waiting(), 0u);
}

}  // namespace
}  // namespace http
