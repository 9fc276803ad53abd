#pragma once

#include <cstddef>
#include <string>

namespace http {

// What a connection keeps of a buffer between requests: more is given back, so that many
// idle connections that once carried a large request do not hold on to its memory.
inline constexpr std::size_t kKeptCapacity = 64 << 10;

// Gives back the memory of `buffer` when it grew beyond `kept` and now holds little (the
// start of a next request behind a large one, say), keeping what it holds.
template <class Buffer>
void KeepLittle(Buffer& buffer, std::size_t kept = kKeptCapacity) {
  if (buffer.capacity() > kept && buffer.size() <= kept / 2) buffer.shrink_to_fit();
}

// Empties `buffer`, giving its memory back when it grew beyond `kept`.
template <class Buffer>
void ClearKeepingLittle(Buffer& buffer, std::size_t kept = kKeptCapacity) {
  buffer.clear();
  KeepLittle(buffer, kept);
}

// The heap memory a string holds: none while its text fits in the string itself.
inline std::size_t HeapCapacity(const std::string& text) {
  return text.capacity() > std::string().capacity() ? text.capacity() : 0;
}

}  // namespace http
