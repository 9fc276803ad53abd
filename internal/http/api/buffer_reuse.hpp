#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace http {

// Which buffers keep their memory between requests, and how much, in one place.
//
// A connection waiting for its next request holds no buffer of its own: it borrows its
// event loop's (protocol/loop_storage.hpp) while it answers, and keeps bytes only for a
// request still unfinished after a read. Two sizes bound what stays:
//   kKeptCapacity      what a connection keeps of a buffer of its own once that buffer
//                      holds little (the start of a next request behind a large one), so
//                      that many idle connections that once carried a large request do not
//                      hold on to its memory; also where a growing body stops doubling;
//   kLoopKeptCapacity  what an event loop keeps of each buffer its connections share (the
//                      request's text and body, the reply's body, the output): enough for
//                      the largest body a request may bring, so that a loop serving large
//                      bodies again and again does not map and fault in fresh memory for each.
// (A reply body of kSentInPlaceFrom bytes or more is sent from where it was built, which is
// the protocol's rule, not this one.)
inline constexpr std::size_t kKeptCapacity = 64 << 10;
inline constexpr std::size_t kLoopKeptCapacity = (1 << 20) + kKeptCapacity;

// Gives back the memory of `buffer` when it grew beyond `kept` and now holds little,
// keeping what it holds.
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

// `mine` is done with: its memory goes to `keeper`, which holds nothing, when it is the
// larger of the two and within `kept`; `mine` is left holding none.
template <class Buffer>
void HandOver(Buffer& mine, Buffer& keeper, std::size_t kept) {
  mine.clear();
  if (mine.capacity() > keeper.capacity() && mine.capacity() <= kept) {
    using std::swap;
    swap(mine, keeper);
  }
  Buffer().swap(mine);
}

// The heap memory a string holds: none while its text fits in the string itself.
inline std::size_t HeapCapacity(const std::string& text) {
  return text.capacity() > std::string().capacity() ? text.capacity() : 0;
}

}  // namespace http
