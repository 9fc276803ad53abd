#pragma once

namespace test_support {

// Whether this binary is built with AddressSanitizer or ThreadSanitizer. Both reserve
// terabytes of address space for their shadow memory at start, so a limit on the address
// space (ulimit -v) cannot work in a process built with them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kAddressSanitizerOrThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kAddressSanitizerOrThreadSanitizer = true;
#else
inline constexpr bool kAddressSanitizerOrThreadSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizerOrThreadSanitizer = false;
#endif

}  // namespace test_support
