#pragma once

// Linked into a test binary, this replaces its global operator new and delete with ones
// that count the bytes they hold and can be told to fail, so that a test can run the code
// out of memory at a chosen point, on any thread.

#include <cstddef>

namespace test_support {

// Whether this build can make allocations fail (not under ThreadSanitizer, whose runtime
// brings its own operator new).
#if defined(TEST_SUPPORT_NO_FAILING_ALLOCATION)
inline constexpr bool kAllocationsCanFail = false;
#else
inline constexpr bool kAllocationsCanFail = true;
#endif

// From now on every allocation of at least `bytes` throws std::bad_alloc; 0 lets them all
// succeed again.
void FailAllocationsFrom(std::size_t bytes);

// What operator new has handed out and delete not yet taken back, in bytes.
std::size_t LiveBytes();

// Allocations of at least `bytes` fail while this lives.
class FailingAllocations {
 public:
  explicit FailingAllocations(std::size_t bytes) { FailAllocationsFrom(bytes); }
  ~FailingAllocations() { FailAllocationsFrom(0); }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

}  // namespace test_support
