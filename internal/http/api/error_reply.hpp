#pragma once

#include <string_view>

#include "internal/http/api/response_writer.hpp"

namespace http {

// The one form in which a failure reaches a client: plain text, not sniffed, the message
// and a line feed.
void ErrorReply(ResponseWriter& writer, std::string_view message, int status);

}  // namespace http
