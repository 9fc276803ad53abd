#include "internal/http/reply_framer.hpp"

#include <charconv>
#include <string_view>

#include "internal/http/http_date.hpp"
#include "internal/http/sniff.hpp"
#include "internal/http/status_reason.hpp"

namespace http {
namespace {

void AppendNumber(std::string& out, std::size_t value, int base = 10) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value, base).ptr;
  out.append(digits, end);
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

bool FrameReply(const ResponseWriter& reply, const ReplyTo& to, std::string& out) {
  const std::string_view body = reply.Body();
  const bool sized = body.size() <= kReplyBufferSize;
  const bool chunked = !sized && to.version >= 11;
  // An HTTP/1.0 reply stays open only with a length; without one its end is the close.
  const bool open = to.persist && (sized || chunked);

  out.append(to.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  AppendNumber(out, static_cast<std::size_t>(reply.Status()));
  out.push_back(' ');
  out.append(StatusReason(reply.Status())).append("\r\n");
  for (const auto& field : reply.Headers().All()) AppendField(out, field.name, field.value);
  if (!body.empty() && reply.Headers().Get("Content-Type").empty()) {
    AppendField(out, "Content-Type", SniffContentType(body));
  }
  AppendField(out, "Date", CurrentHttpDate());
  if (sized) {
    out.append("Content-Length: ");
    AppendNumber(out, body.size());
    out.append("\r\n");
  } else if (chunked) {
    AppendField(out, "Transfer-Encoding", "chunked");
  }
  if (to.version >= 11 && !open) AppendField(out, "Connection", "close");
  if (to.version < 11 && open) AppendField(out, "Connection", "keep-alive");
  out.append("\r\n");

  if (to.head) return open;
  if (chunked) {
    AppendNumber(out, body.size(), 16);
    out.append("\r\n").append(body).append("\r\n0\r\n\r\n");
  } else {
    out.append(body);
  }
  return open;
}

void AppendContinue(std::string& out) { out.append("HTTP/1.1 100 Continue\r\n\r\n"); }

}  // namespace http
