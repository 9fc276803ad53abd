#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace process {

// Threads that take parts of a caller's job: `Run(parts, body)` calls body(0) ... body(parts - 1),
// each once, on whichever of the pool's threads and the caller's own is free, and returns when
// all have returned. The caller always works on its own job, so a job finishes even when every
// thread of the pool is busy elsewhere, and a job started from a pool thread cannot wait on
// itself. A pool that could start no thread runs every part on the caller.
class WorkerPool {
 public:
  // Starts up to `workers` threads; fewer where the system refuses more.
  explicit WorkerPool(unsigned workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The process's pool, started at the first call: one thread fewer than the CPUs the
  // process may use, the caller being the last.
  static WorkerPool& Shared();

  // The threads that can work on one job at once: the pool's and the caller's.
  [[nodiscard]] unsigned Threads() const { return static_cast<unsigned>(threads_.size()) + 1; }
  // The pool's threads waiting for work just now: none while the pool is busy with other
  // jobs, when a caller may as well do its job alone.
  [[nodiscard]] unsigned Idle() const { return idle_count_.load(std::memory_order_relaxed); }

  // What body throws is thrown here, once every part has ended; the first of several wins.
  void Run(std::size_t parts, const std::function<void(std::size_t)>& body);

 private:
  struct Job;

  void Work();
  // Runs parts of `job` until none is left unclaimed.
  static void Help(Job& job);

  std::mutex mutex_;
  std::condition_variable work_;  // a job came in, or the pool is closing
  std::condition_variable idle_;  // a helper left a job
  std::deque<Job*> jobs_;         // jobs with parts left to claim, oldest first
  bool closing_ = false;
  std::atomic<unsigned> idle_count_{0};
  std::vector<std::thread> threads_;
};

}  // namespace process
