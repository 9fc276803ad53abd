#pragma once

#include <chrono>
#include <cstddef>

namespace http {

// After its last reply a connection shuts its sending side and reads and drops what the
// client still sends, so that the reply is not lost to a reset when the socket closes: for
// this long and this many bytes at most.
inline constexpr std::size_t kLingerBytes = 4 << 20;
inline constexpr auto kLingerTime = std::chrono::seconds(2);

}  // namespace http
