/*
 * Answers a failure with plain text that is not sniffed: the message and a line feed, under
 * `status`.
 */
#include "internal/http/error_reply.hpp"

namespace http {

void ErrorReply(ResponseWriter& writer, std::string_view message, int status) {
  writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
  writer.Header().Set("X-Content-Type-Options", "nosniff");
  writer.WriteHeader(status);
  writer.Write(message);
  writer.Write("\n");
}

}  // namespace http
