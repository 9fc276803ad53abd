#pragma once

#include <cstddef>

namespace http {

// What a connection keeps of a buffer between requests: more is given back, so that many
// idle connections that once carried a large request do not hold on to its memory.
inline constexpr std::size_t kKeptCapacity = 64 << 10;

// Empties `buffer`, giving its memory back when it grew beyond kKeptCapacity.
template <class Buffer>
void ClearKeepingLittle(Buffer& buffer) {
  buffer.clear();
  if (buffer.capacity() > kKeptCapacity) buffer.shrink_to_fit();
}

}  // namespace http
