/*
 * Writes a Reply as HTTP/1.x bytes in one pass: status line, handler fields, a sniffed
 * Content-Type where none is set, Date, the framing field, a Connection field where needed, the
 * blank line, then the body unless HEAD.
 */
#include "internal/http/reply_framer.hpp"

#include <charconv>
#include <string_view>

#include "internal/http/http_date.hpp"
#include "internal/http/sniff.hpp"
#include "internal/http/status_reason.hpp"

namespace http {
namespace {

// Twenty bytes hold the largest 64-bit value in decimal; hex needs fewer.
void AppendNumber(std::string& out, std::size_t value, int base = 10) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value, base).ptr;
  out.append(digits, end);
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

void FrameReply(const Reply& reply, std::string& out) {
  const bool v11 = reply.version >= 11;
  out.append(v11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  AppendNumber(out, static_cast<std::size_t>(reply.status));
  out.push_back(' ');
  out.append(StatusReason(reply.status)).append("\r\n");
  bool typed = false;
  for (const auto& field : reply.fields) {
    AppendField(out, field.name, field.value);
    // Only a field named exactly "Content-Type", letter case included, with a non-empty value
    // stops the sniffing.
    typed = typed || (field.name == "Content-Type" && !field.value.empty());
  }
  if (!typed && !reply.body.empty()) AppendField(out, "Content-Type", SniffContentType(reply.body));
  AppendField(out, "Date", CurrentHttpDate());
  // The length is the body's even for HEAD, whose body is left out below.
  if (reply.framing == Framing::kLength) {
    out.append("Content-Length: ");
    AppendNumber(out, reply.body.size());
    out.append("\r\n");
  } else if (reply.framing == Framing::kChunked) {
    AppendField(out, "Transfer-Encoding", "chunked");
  }
  // Each version's default persistence goes unsaid: only a 1.1 close or a 1.0 keep-alive is
  // written.
  if (v11 && !reply.keep_alive()) AppendField(out, "Connection", "close");
  if (!v11 && reply.keep_alive()) AppendField(out, "Connection", "keep-alive");
  out.append("\r\n");

  if (reply.head) return;
  if (reply.framing == Framing::kChunked) {
    // The whole body goes as one chunk with its size in hex (300 bytes gives "12c"), then the
    // zero-size last chunk.
    AppendNumber(out, reply.body.size(), 16);
    out.append("\r\n").append(reply.body).append("\r\n0\r\n\r\n");
  } else {
    out.append(reply.body);
  }
}

void AppendContinue(std::string& out) { out.append("HTTP/1.1 100 Continue\r\n\r\n"); }

}  // namespace http
