#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/process/task.hpp"

namespace process {

// Threads that run whole jobs handed over by threads that must not wait for them (the
// event loops), in the order they come. The threads start at the first job, so that a
// process that never hands one over has none; a job for which no thread can be had is
// refused, and its caller runs it itself.
class JobQueue {
 public:
  explicit JobQueue(unsigned threads);
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // The process's queue: a thread for each CPU the process may use.
  static JobQueue& Shared();

  // Each thread gives back what is free in its own heap (ReturnFreeMemory), once it is idle:
  // what its jobs built (replies) is freed by the threads they were handed to, later.
  void ReturnFreeMemory() noexcept;

  // Queues `job`; false, with `job` dropped, when there is neither a thread nor memory for it.
  template <class F>
  [[nodiscard]] bool Submit(F job) noexcept {
    try {
      return Enqueue(Task(std::move(job)));
    } catch (...) {
      return false;
    }
  }

 private:
  [[nodiscard]] bool Enqueue(Task job) noexcept;
  void Work();

  const unsigned wanted_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> jobs_;
  bool closing_ = false;
  unsigned trims_ = 0;                // asked for so far: each thread does the ones it has not seen
  std::vector<std::thread> threads_;  // started with the first job
  bool started_ = false;
};

}  // namespace process
