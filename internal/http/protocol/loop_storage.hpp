#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "internal/http/api/request.hpp"
#include "internal/http/api/response_writer.hpp"
#include "internal/http/protocol/request_parser.hpp"

namespace http {

// Bytes read from a socket at a time.
inline constexpr std::size_t kReadSize = 16 * 1024;

// What an event loop keeps of a shared buffer between requests: enough for the largest body
// a request may bring, so that a loop that serves large bodies again and again does not
// map and fault in fresh memory for each one.
inline constexpr std::size_t kLoopKeptCapacity = kBodyLimit + (64 << 10);

// A request being read: its text and its parser.
struct RequestState {
  RequestText text;
  std::optional<RequestParser> parser;  // a Beast parser cannot be reset: one per request
};

// The buffers that the connections of one event loop share. A connection borrows them
// while it answers what it has read, and keeps them only while its request is unfinished
// or its replies unsent; a connection that waits for its next request holds none.
struct LoopStorage {
  std::array<char, kReadSize> read;       // every read of a connection between requests
  std::unique_ptr<RequestState> request;  // for the request being answered
  ResponseWriter writer;                  // its reply
  std::string output;                     // the replies to send
};

// Gives `mine` back to the loop as `loops` when it is the larger of the two and within
// what a loop keeps, emptied; `mine` is left holding no memory.
template <class Buffer>
void ReturnToLoop(Buffer& mine, Buffer& loops) {
  mine.clear();
  if (mine.capacity() > loops.capacity() && mine.capacity() <= kLoopKeptCapacity) {
    using std::swap;
    swap(mine, loops);
    loops.clear();
  }
  Buffer().swap(mine);
}

}  // namespace http
