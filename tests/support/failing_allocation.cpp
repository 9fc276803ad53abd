/*
 * Replaces the program's global operator new and delete so that tests can count heap bytes and
 * make allocations fail. The exported functions set shared atomics that every thread reads. Each
 * new form goes through Fails, then malloc or aligned_alloc, and adds the block's usable size to
 * live. Each delete form ends in the plain delete, which subtracts that same size. With
 * TEST_SUPPORT_NO_FAILING_ALLOCATION defined the operators are not replaced, so nothing fails and
 * LiveBytes stays 0.
 */
#include "tests/support/failing_allocation.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace test_support {
namespace {

// 0 disables the size threshold.
std::atomic<std::size_t> fail_from{0};
// Negative disarms the countdown; otherwise it counts allocations still to succeed before one
// fails.
std::atomic<long> fail_countdown{-1};
std::atomic<bool> nth_failed{false};
std::atomic<std::size_t> live{0};

}  // namespace

void FailAllocationsFrom(std::size_t bytes) { fail_from.store(bytes); }

void FailNthAllocation(long n) {
  // Cleared before the countdown is armed, so a failure left over from an earlier arming is not
  // reported for this one.
  nth_failed.store(false);
  fail_countdown.store(n);
}

bool NthAllocationFailed() { return nth_failed.load(); }

#if !defined(TEST_SUPPORT_NO_FAILING_ALLOCATION)
namespace {

// Whether this allocation is to fail.
bool Fails(std::size_t size) {
  const std::size_t from = fail_from.load(std::memory_order_relaxed);
  if (from != 0 && size >= from) return true;
  // fetch_sub returns the old value, so only the allocation that sees 0 fails, leaving -1.
  // Example: n = 2 lets two pass (they see 2 and 1) and fails the third. A racing thread that sees
  // -1 also passes and leaves the count more negative.
  if (fail_countdown.load(std::memory_order_relaxed) < 0 || fail_countdown.fetch_sub(1) != 0) return false;
  nth_failed.store(true);
  return true;
}

}  // namespace
#endif

std::size_t LiveBytes() { return live.load(); }

std::size_t HeldBy(const std::string& text) {
  // A text that fits in the string itself holds nothing of the heap.
  if (text.capacity() <= std::string().capacity()) return 0;
  return malloc_usable_size(const_cast<char*>(text.data()));
}

}  // namespace test_support

#if !defined(TEST_SUPPORT_NO_FAILING_ALLOCATION)

// Every form is defined here, so that no sanitizer's runtime, which defines them all in one
// object, is linked beside these.
void* operator new(std::size_t size) {
  if (test_support::Fails(size)) throw std::bad_alloc();
  // Asking for at least one byte keeps a null result a real failure.
  void* const pointer = std::malloc(size == 0 ? 1 : size);
  if (pointer == nullptr) throw std::bad_alloc();
  // The usable size rather than `size`, because delete knows only the pointer and must subtract
  // the same amount.
  test_support::live.fetch_add(malloc_usable_size(pointer), std::memory_order_relaxed);
  return pointer;
}

void operator delete(void* pointer) noexcept {
  if (pointer == nullptr) return;
  test_support::live.fetch_sub(malloc_usable_size(pointer), std::memory_order_relaxed);
  std::free(pointer);
}

// The size is ignored: live is kept in usable sizes.
void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }

void* operator new[](std::size_t size) { return operator new(size); }
// Converts the throw into nullptr, so Fails also applies to nothrow allocations.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& nothrow) noexcept { return operator new(size, nothrow); }
void operator delete[](void* pointer) noexcept { operator delete(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { operator delete(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { operator delete(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { operator delete(pointer); }

void* operator new(std::size_t size, std::align_val_t alignment) {
  if (test_support::Fails(size)) throw std::bad_alloc();
  const auto align = static_cast<std::size_t>(alignment);
  // Rounds the size up to a multiple of the alignment, as aligned_alloc requires: 100 bytes at 64
  // becomes 128.
  void* const pointer = std::aligned_alloc(align, (size + align - 1) / align * align);
  if (pointer == nullptr) throw std::bad_alloc();
  test_support::live.fetch_add(malloc_usable_size(pointer), std::memory_order_relaxed);
  return pointer;
}
void* operator new[](std::size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return operator new(size, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t& nothrow) noexcept {
  return operator new(size, alignment, nothrow);
}
// aligned_alloc memory is released by free, so the plain delete serves the aligned forms too.
void operator delete(void* pointer, std::align_val_t) noexcept { operator delete(pointer); }
void operator delete[](void* pointer, std::align_val_t) noexcept { operator delete(pointer); }
void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept { operator delete(pointer); }
void operator delete[](void* pointer, std::size_t, std::align_val_t) noexcept { operator delete(pointer); }
void operator delete(void* pointer, std::align_val_t, const std::nothrow_t&) noexcept { operator delete(pointer); }
void operator delete[](void* pointer, std::align_val_t, const std::nothrow_t&) noexcept { operator delete(pointer); }

#endif  // !TEST_SUPPORT_NO_FAILING_ALLOCATION
