#pragma once

#include <cstddef>
#include <string>

#include "internal/http/response_writer.hpp"

namespace http {

// A body of at most this many bytes goes out with "Content-Length"; a longer one is
// chunked (HTTP/1.1) or ends with the connection (HTTP/1.0).
inline constexpr std::size_t kReplyBufferSize = 2048;

// What the framing of a reply depends on in its request.
struct ReplyTo {
  unsigned version = 11;  // 10 or 11
  bool head = false;      // the status and headers only
  bool persist = true;    // neither the client nor the server wants the connection closed
};

// Appends the wire form of the finished reply to `out`: the status line, the handler's
// headers, a sniffed "Content-Type" where the handler set none, "Date", the framing header
// and "Connection" where one is due, then the body. Returns whether the connection stays
// open after it.
bool FrameReply(const ResponseWriter& reply, const ReplyTo& to, std::string& out);

// The interim reply to "Expect: 100-continue".
void AppendContinue(std::string& out);

}  // namespace http
