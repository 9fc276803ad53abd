#include "internal/process/memory.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace process {
namespace {

constexpr int kMmapThreshold = 32 << 20;
constexpr int kTrimThreshold = 64 << 20;
constexpr int kTopPad = 128 << 10;  // glibc's own
// A block this large is freed past the small blocks' caches, and its free looks at the heap's top.
constexpr std::size_t kTopProbe = 128 << 10;
// Set once, before any thread: a process that keeps glibc's own thresholds keeps them here too.
bool policy_set = false;
std::atomic<void (*)() noexcept> thread_cache_flush{nullptr};

}  // namespace

void SetAllocationPolicy() {
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  policy_set = true;
}

// malloc_trim gives back the free blocks inside every heap and the main heap's free top, but
// not the free top of a thread's own heap (where a loop's connections and a job's replies
// were allocated), which only free() gives back, once it passes the trim threshold: so the
// threshold is dropped while this thread frees a large block of its heap, and then set again.
// The threshold is the process's: one thread at a time.
void SetThreadCacheFlush(void (*flush)() noexcept) noexcept { thread_cache_flush.store(flush); }

void ReturnFreeMemory() {
  if (auto* const flush = thread_cache_flush.load()) flush();
  if (policy_set) {
    static std::mutex one_at_a_time;
    const std::lock_guard lock(one_at_a_time);
    mallopt(M_TRIM_THRESHOLD, 0);
    mallopt(M_TOP_PAD, 0);
    void* volatile probe = std::malloc(kTopProbe);  // volatile: a compiler drops a malloc freed unused
    std::free(probe);
    mallopt(M_TOP_PAD, kTopPad);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  }
  ::malloc_trim(0);
}

}  // namespace process
