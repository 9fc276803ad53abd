#pragma once

#include <string>

#include "internal/http/reply.hpp"

namespace http {

// Appends the wire form of `reply` to `out`: the status line, the handler's headers, a
// sniffed "Content-Type" where the handler set none, "Date", the framing header and
// "Connection" where one is due, then the body (none for HEAD).
void FrameReply(const Reply& reply, std::string& out);

// The interim reply to "Expect: 100-continue".
void AppendContinue(std::string& out);

}  // namespace http
