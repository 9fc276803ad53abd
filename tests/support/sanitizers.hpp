#pragma once

// Whether this build is instrumented by a sanitizer (the test command's build-asan/ and
// build-tsan/ build every file with the same flags, tests included). A test that limits the
// address space (`ulimit -v`, `prlimit --as`) or measures memory skips or loosens that part
// under a sanitizer: shadow memory takes terabytes of address space and freed memory waits in
// a quarantine. g++ defines __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__; clang 14 answers
// only through __has_feature.

namespace test_support {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

inline constexpr bool kSanitized = kAddressSanitizer || kThreadSanitizer;

}  // namespace test_support
