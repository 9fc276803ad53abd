#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "internal/http/api/request.hpp"

namespace http {

// A body of at most this many bytes goes out with "Content-Length"; a longer one is
// chunked (HTTP/1.1) or ends with the connection (HTTP/1.0).
inline constexpr std::size_t kReplyBufferSize = 2048;

struct ReplyField {
  std::string name;  // canonical form: "Content-Type"
  std::string value;
};

// Why the connection closes after a reply.
enum class CloseReason {
  kNone,         // it stays open
  kRefused,      // the server refused the request: a bad head, a "*" target
  kFailed,       // the request could not be served: memory ran out, a handler threw
  kBodyUnread,   // the body was cut at the bound, broken or framed in a way its sender's
                 // version has not, so the stream is at an unknown place
  kClientAsked,  // "Connection: close", or HTTP/1.0 without "keep-alive"
  kUnframed,     // an HTTP/1.0 reply without a length ends where the connection does
};

enum class Framing { kLength, kChunked, kUntilClose };

// What the framing and the keep-alive decision of a reply depend on in its request.
struct ReplyTo {
  unsigned version = 11;  // 10 or 11
  bool head = false;      // the status and headers only
  bool client_keeps_alive = true;
  BodyEnd body_end = BodyEnd::kComplete;
};

// A finished reply: views into the writer that made it, valid until that writer's Reset.
struct Reply {
  unsigned version = 11;
  bool head = false;
  int status = 200;
  std::span<const ReplyField> fields;  // the handler's, in the order first set
  std::string_view body;
  Framing framing = Framing::kLength;
  CloseReason close = CloseReason::kNone;

  bool keep_alive() const { return close == CloseReason::kNone; }
};

}  // namespace http
