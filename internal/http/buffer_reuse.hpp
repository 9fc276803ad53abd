#pragma once

#include <cstddef>

namespace http {

// What a connection keeps of a buffer between requests: more is given back, so that many
// idle connections that once carried a large request do not hold on to its memory.
inline constexpr std::size_t kKeptCapacity = 64 << 10;

// Gives back the memory of `buffer` when it grew beyond kKeptCapacity and now holds little
// (the start of a next request behind a large one, say), keeping what it holds.
template <class Buffer>
void KeepLittle(Buffer& buffer) {
  if (buffer.capacity() > kKeptCapacity && buffer.size() <= kKeptCapacity / 2) buffer.shrink_to_fit();
}

// Empties `buffer`, giving its memory back when it grew beyond kKeptCapacity.
template <class Buffer>
void ClearKeepingLittle(Buffer& buffer) {
  buffer.clear();
  KeepLittle(buffer);
}

}  // namespace http
