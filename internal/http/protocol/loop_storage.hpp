#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "internal/http/api/buffer_reuse.hpp"
#include "internal/http/api/request.hpp"
#include "internal/http/api/response_writer.hpp"
#include "internal/http/protocol/request_parser.hpp"

namespace http {

// Bytes read from a socket at a time.
inline constexpr std::size_t kReadSize = 16 * 1024;

// What a loop keeps of its shared buffers is enough for the largest body (buffer_reuse.hpp).
static_assert(kLoopKeptCapacity >= kBodyLimit);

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

  // Gives back what is kept between requests: for a loop that has gone quiet.
  void Release() {
    request.reset();
    writer = ResponseWriter();
    std::string().swap(output);
  }
};

}  // namespace http
