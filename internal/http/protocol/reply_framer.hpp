#pragma once

#include <string>
#include <string_view>

#include "internal/http/api/reply.hpp"

namespace http {

// Appends the wire form of `reply` to `out`: the status line, the handler's headers, a
// sniffed "Content-Type" where the handler set none, "Date", the framing header and
// "Connection" where one is due, then the body (none for HEAD).
void FrameReply(const Reply& reply, std::string& out);

// The same in three parts, for a body sent from where it was built: FrameHead appends all
// that comes before the body's bytes (a chunked body's size line too), and what follows
// them is FrameTail's. FrameReply is head, body, tail.
void FrameHead(const Reply& reply, std::string& out);
std::string_view FrameTail(const Reply& reply);

// The interim reply to "Expect: 100-continue".
void AppendContinue(std::string& out);

}  // namespace http
