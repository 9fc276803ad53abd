#pragma once

// Whether this build is instrumented by a sanitizer (the test command's build-asan/ and
// build-tsan/ build every file with the same flags, tests included). A test that limits the
// address space (`ulimit -v`, `prlimit --as`) or measures memory skips or loosens that part
// under a sanitizer: shadow memory takes terabytes of address space and freed memory waits in
// a quarantine. g++ defines __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__; clang 14 answers
// only through __has_feature.

#if defined(__has_feature)
#define TEST_SUPPORT_HAS_FEATURE(name) __has_feature(name)
#else
#define TEST_SUPPORT_HAS_FEATURE(name) 0
#endif

namespace test_support {

#if defined(__SANITIZE_ADDRESS__) || TEST_SUPPORT_HAS_FEATURE(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__) || TEST_SUPPORT_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

inline constexpr bool kSanitized = kAddressSanitizer || kThreadSanitizer;

}  // namespace test_support
