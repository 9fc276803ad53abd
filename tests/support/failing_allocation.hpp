#pragma once

// Linked into a test binary, this replaces its global operator new and delete with ones
// that count the bytes they hold and can be told to fail, so that a test can run the code
// out of memory at a chosen point, on any thread.

#include <cstddef>
#include <string>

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

// The `n`-th allocation from now (0: the very next) throws std::bad_alloc, once, on
// whichever thread makes it; a negative `n` fails none.
void FailNthAllocation(long n);
// Whether the allocation last chosen by FailNthAllocation has failed.
bool NthAllocationFailed();

// What operator new has handed out and delete not yet taken back, in bytes.
std::size_t LiveBytes();
// What of that `text` holds.
std::size_t HeldBy(const std::string& text);

// Allocations of at least `bytes` fail while this lives.
class FailingAllocations {
 public:
  explicit FailingAllocations(std::size_t bytes) { FailAllocationsFrom(bytes); }
  ~FailingAllocations() { FailAllocationsFrom(0); }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

// The `n`-th allocation from now fails while this lives.
class FailingNthAllocation {
 public:
  explicit FailingNthAllocation(long n) { FailNthAllocation(n); }
  ~FailingNthAllocation() { FailNthAllocation(-1); }
  FailingNthAllocation(const FailingNthAllocation&) = delete;
  FailingNthAllocation& operator=(const FailingNthAllocation&) = delete;

  bool Failed() const { return NthAllocationFailed(); }
};

}  // namespace test_support
