// The service's operator new and delete: small blocks go through a per-thread
// process::BlockCache in front of malloc. Linked into the service binary only. Under a
// sanitizer this file is empty: the sanitizer's allocator has to see every allocation and
// free as it happens, or it could not tell a use after free.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define DORNAVELT_SANITIZED_ALLOCATOR
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DORNAVELT_SANITIZED_ALLOCATOR
#endif

#if !defined(DORNAVELT_SANITIZED_ALLOCATOR)

#include <malloc.h>

#include <cstdlib>
#include <new>

#include "internal/process/block_cache.hpp"
#include "internal/process/memory.hpp"

namespace {

// Closes the thread's cache when the thread ends. The object's storage lasts as long as
// the thread, so frees from destructors that run after this one still find it, closed.
struct ThreadCache {
  process::BlockCache blocks;
  ~ThreadCache() {
    blocks.Close([](void* block) { std::free(block); });
  }
};

thread_local ThreadCache thread_cache;

// When a quiet thread gives its free memory back, its kept blocks go first.
const bool flush_named = [] {
  process::SetThreadCacheFlush([]() noexcept { thread_cache.blocks.Flush([](void* block) { std::free(block); }); });
  return true;
}();

void* Allocate(std::size_t size) {
  if (void* const kept = thread_cache.blocks.Take(size)) return kept;
  const std::size_t allocation = process::BlockCache::AllocationSize(size);
  for (;;) {
    if (void* const block = std::malloc(allocation)) return block;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void Free(void* block) noexcept {
  if (block != nullptr && !thread_cache.blocks.KeepUsable(block, malloc_usable_size(block))) std::free(block);
}

void Free(void* block, std::size_t size) noexcept {
  if (block != nullptr && !thread_cache.blocks.Keep(block, size)) std::free(block);
}

}  // namespace

// The nothrow and aligned forms are the library's own: the nothrow ones call these, and the
// aligned ones use aligned_alloc and free, apart from the cache.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* block) noexcept { Free(block); }
void operator delete[](void* block) noexcept { Free(block); }
void operator delete(void* block, std::size_t size) noexcept { Free(block, size); }
void operator delete[](void* block, std::size_t size) noexcept { Free(block, size); }

#endif  // !DORNAVELT_SANITIZED_ALLOCATOR
