/*
 * Writes an error as plain text. The headers are set first, because setting the status freezes
 * them.
 */
#include "internal/http/api/error_reply.hpp"

namespace http {

void ErrorReply(ResponseWriter& writer, std::string_view message, int status) {
  writer.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  writer.Headers().Set("X-Content-Type-Options", "nosniff");
  writer.SetStatus(status);
  writer.Write(message);
  writer.Write("\n");
}

}  // namespace http
