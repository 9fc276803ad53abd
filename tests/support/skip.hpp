#pragma once

// The only two ways a test may skip, each saying why in words that the tests' main
// (test_main.cpp) knows. It fails a skip without them: a plain GTEST_SKIP, or the tests of a
// suite whose set-up failed, which gtest would report as skipped.
//
//   TEST_SUPPORT_SKIP_UNDER_SANITIZER(sanitizer, why)
//       skips in a build with `sanitizer` (kSanitized: any; kThreadSanitizer), which cannot
//       run the test: an address-space limit, allocations that cannot be made to fail. A
//       build without a sanitizer never skips here.
//   TEST_SUPPORT_SKIP_WITHOUT(what)
//       skips because this machine lacks `what`, a feature of its kernel the test needs;
//       the test's own check of the machine comes first.
//
// `why` and `what` are streamed, so `<<` may join parts.

#include <gtest/gtest.h>

#include "tests/support/sanitizers.hpp"

namespace test_support {

// What every skip that the tests' main accepts begins with.
inline constexpr const char* kCannotRunHere = "cannot run here: ";

}  // namespace test_support

#define TEST_SUPPORT_SKIP_UNDER_SANITIZER(sanitizer, why)           \
  if (!(::test_support::sanitizer && ::test_support::kSanitized)) { \
  } else                                                            \
    GTEST_SKIP() << ::test_support::kCannotRunHere << "under "      \
                 << (::test_support::kThreadSanitizer ? "ThreadSanitizer" : "AddressSanitizer") << ", " << why

#define TEST_SUPPORT_SKIP_WITHOUT(what) GTEST_SKIP() << ::test_support::kCannotRunHere << "this machine lacks " << what
