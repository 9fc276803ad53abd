/*
 * Runs queued jobs on threads that the first Enqueue starts, all sharing one mutex, condition
 * variable, job deque and trim counter. In Work, each thread sleeps until a job, a trim request or
 * closing arrives, and runs jobs outside the lock. A trim runs only while no job waits. The
 * destructor sets closing_ and joins the threads, which first drain the jobs still queued.
 */
#include "internal/process/job_queue.hpp"

#include <algorithm>
#include <utility>

#include "internal/process/cpus.hpp"
#include "internal/process/memory.hpp"

namespace process {

JobQueue::JobQueue(unsigned threads) : wanted_(std::max(1u, threads)) {}

JobQueue::~JobQueue() {
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

JobQueue& JobQueue::Shared() {
  static JobQueue queue(UsableCpuCount());
  return queue;
}

bool JobQueue::Enqueue(Task job) noexcept {
  try {
    {
      const std::lock_guard lock(mutex_);
      if (!std::exchange(started_, true)) {
        // Fewer threads than wanted still serve; none refuses every job.
        try {
          threads_.reserve(wanted_);
          while (threads_.size() < wanted_) threads_.emplace_back([this] { Work(); });
        } catch (...) {
        }
      }
      if (threads_.empty()) return false;
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
  } catch (...) {
    return false;
  }
}

void JobQueue::ReturnFreeMemory() noexcept {
  {
    const std::lock_guard lock(mutex_);
    if (threads_.empty()) return;
    ++trims_;
  }
  ready_.notify_all();
}

void JobQueue::Work() {
  unsigned trimmed = 0;
  for (;;) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closing_ || !jobs_.empty() || trimmed != trims_; });
    // A trim waits behind queued jobs and is skipped once closing. Each thread copies trims_, so
    // several requests made while it was busy become one trim.
    if (trimmed != trims_ && jobs_.empty() && !closing_) {
      trimmed = trims_;
      lock.unlock();
      process::ReturnFreeMemory();
      continue;
    }
    // This is reached only with closing_ set and no job left, so every pending job finishes before
    // the thread exits.
    if (jobs_.empty()) return;
    Task job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
  }
}

}  // namespace process
