#include "tests/support/failing_allocation.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace test_support {
namespace {

std::atomic<std::size_t> fail_from{0};
std::atomic<std::size_t> live{0};

}  // namespace

void FailAllocationsFrom(std::size_t bytes) { fail_from.store(bytes); }

std::size_t LiveBytes() { return live.load(); }

}  // namespace test_support

// The other forms (arrays, nothrow, sized delete) of the standard library come here.
void* operator new(std::size_t size) {
  const std::size_t fail_from = test_support::fail_from.load(std::memory_order_relaxed);
  if (fail_from != 0 && size >= fail_from) throw std::bad_alloc();
  void* const pointer = std::malloc(size == 0 ? 1 : size);
  if (pointer == nullptr) throw std::bad_alloc();
  test_support::live.fetch_add(malloc_usable_size(pointer), std::memory_order_relaxed);
  return pointer;
}

void operator delete(void* pointer) noexcept {
  if (pointer == nullptr) return;
  test_support::live.fetch_sub(malloc_usable_size(pointer), std::memory_order_relaxed);
  std::free(pointer);
}

void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }
