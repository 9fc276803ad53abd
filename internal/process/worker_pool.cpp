#include "internal/process/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>

#include "internal/process/cpus.hpp"

namespace process {

struct WorkerPool::Job {
  std::size_t parts = 0;
  const std::function<void(std::size_t)>* body = nullptr;
  std::atomic<std::size_t> next{0};  // the first part nobody has claimed
  unsigned helpers = 0;              // pool threads inside Help; guarded by the pool's mutex
  std::mutex failure_mutex;
  std::exception_ptr failure;
};

WorkerPool::WorkerPool(unsigned workers) {
  try {
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
  } catch (const std::system_error&) {  // the thread limit: work with those that started
  } catch (const std::bad_alloc&) {
  }
}

WorkerPool::~WorkerPool() {
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
  }
  work_.notify_all();
  for (auto& thread : threads_) thread.join();
}

WorkerPool& WorkerPool::Shared() {
  static WorkerPool pool(UsableCpuCount() - 1);
  return pool;
}

void WorkerPool::Help(Job& job) {
  for (std::size_t part; (part = job.next.fetch_add(1, std::memory_order_relaxed)) < job.parts;) {
    try {
      (*job.body)(part);
    } catch (...) {
      const std::lock_guard lock(job.failure_mutex);
      if (!job.failure) job.failure = std::current_exception();
    }
  }
}

void WorkerPool::Work() {
  std::unique_lock lock(mutex_);
  while (true) {
    idle_count_.fetch_add(1, std::memory_order_relaxed);
    work_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
    idle_count_.fetch_sub(1, std::memory_order_relaxed);
    if (closing_) return;
    Job& job = *jobs_.front();
    ++job.helpers;
    lock.unlock();
    Help(job);
    lock.lock();
    // Every part is claimed: nobody else needs to find this job. Its caller may be waiting
    // for this thread to leave it, and may then end it.
    if (!jobs_.empty() && jobs_.front() == &job) jobs_.pop_front();
    --job.helpers;
    if (job.helpers == 0) idle_.notify_all();
  }
}

void WorkerPool::Run(std::size_t parts, const std::function<void(std::size_t)>& body) {
  Job job;
  job.parts = parts;
  job.body = &body;
  const bool shared = parts > 1 && !threads_.empty();
  if (shared) {
    {
      const std::lock_guard lock(mutex_);
      jobs_.push_back(&job);
    }
    // One thread per part beyond the caller's is as many as can help.
    if (parts - 1 >= threads_.size()) {
      work_.notify_all();
    } else {
      for (std::size_t i = 0; i + 1 < parts; ++i) work_.notify_one();
    }
  }
  Help(job);
  if (shared) {
    std::unique_lock lock(mutex_);
    const auto queued = std::find(jobs_.begin(), jobs_.end(), &job);
    if (queued != jobs_.end()) jobs_.erase(queued);
    idle_.wait(lock, [&job] { return job.helpers == 0; });
  }
  if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace process
