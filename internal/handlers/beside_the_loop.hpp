#pragma once

#include <cstddef>
#include <stop_token>
#include <utility>

#include "internal/http/api/request.hpp"
#include "internal/http/api/response_writer.hpp"

namespace handlers {

// From these sizes of directory on, a handler's walk takes long enough (a millisecond and
// more) to hold up the other connections of its event loop, and is left to another thread.
// A search costs tens of times a login's walk per entry, and more for a hard term.
inline constexpr std::size_t kLongLookupFrom = 1 << 16;
inline constexpr std::size_t kLongSearchFrom = 1 << 12;

// Runs `handler.Answer(writer, request, stop)` here when `long_walk` is false, else off the
// event loop (http::ResponseWriter::Defer), with the stop the server requests once the
// client has gone. Either way the reply is the same. `handler` outlives the request: it is
// one of the route table's.
template <class Handler>
void AnswerBesideTheLoop(bool long_walk, const Handler& handler, http::ResponseWriter& writer,
                         const http::Request& request) {
  if (!long_walk) return handler.Answer(writer, request, {});
  writer.Defer([&handler](http::ResponseWriter& later, const http::Request& same, std::stop_token stop) {
    handler.Answer(later, same, std::move(stop));
  });
}

}  // namespace handlers
