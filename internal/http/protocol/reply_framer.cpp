/*
 * Frames HTTP/1.x replies into an output string. FrameHead sums the exact size of the status line,
 * the given fields and the derived Content-Type, Date, length and Connection fields, grows the
 * string once, and then writes the same pieces in the same order. FrameTail gives the bytes that
 * follow the body: the end of a chunked body, or nothing. FrameReply combines head, body and tail
 * in one string. The conversation instead sends a large body separately, between FrameHead and
 * FrameTail.
 */
#include "internal/http/protocol/reply_framer.hpp"

#include <charconv>
#include <cstring>
#include <string_view>

#include "internal/http/protocol/http_date.hpp"
#include "internal/http/protocol/sniff.hpp"
#include "internal/http/protocol/status_reason.hpp"

namespace http {
namespace {

using namespace std::string_view_literals;

// The head is measured first and written into room made once: a reply head is a dozen
// pieces, and growing the string for each would check and copy a dozen times.
class HeadWriter {
 public:
  explicit HeadWriter(char* at) : at_(at) {}
  void Put(std::string_view text) {
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  void Field(std::string_view name, std::string_view value) {
    Put(name);
    Put(": "sv);
    Put(value);
    Put("\r\n"sv);
  }
  char* at() const { return at_; }

 private:
  char* at_;
};

// Twenty digits hold the largest 64-bit value in decimal (18446744073709551615), and hexadecimal
// needs fewer.
struct Number {
  char digits[20];
  std::size_t size;

  Number(std::size_t value, int base = 10)
      : size(static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, value, base).ptr - digits)) {}
  std::string_view View() const { return {digits, size}; }
};

// The 4 extra bytes are ": " and the closing CRLF.
std::size_t FieldSize(std::string_view name, std::string_view value) { return name.size() + value.size() + 4; }

}  // namespace

void FrameHead(const Reply& reply, std::string& out) {
  const bool v11 = reply.version >= 11;
  const Number status(static_cast<std::size_t>(reply.status));
  const std::string_view reason = StatusReason(reply.status);
  bool typed = false;
  // The 9 bytes are "HTTP/1.1 ", then the status digits, one space, the reason and CRLF.
  std::size_t size = 9 + status.size + 1 + reason.size() + 2;  // "HTTP/1.1 200 OK\r\n"
  for (const auto& field : reply.fields) {
    size += FieldSize(field.name, field.value);
    // An empty Content-Type field does not count as a type, so the body is still sniffed.
    typed = typed || (field.name == "Content-Type" && !field.value.empty());
  }
  const std::string_view sniffed = !typed && !reply.body.empty() ? SniffContentType(reply.body) : std::string_view();
  if (!sniffed.empty()) size += FieldSize("Content-Type", sniffed);
  const std::string_view date = CurrentHttpDate();
  size += FieldSize("Date", date);
  // For chunked framing the length is written as the chunk-size line and must be hex: a 255-byte
  // body gives "ff".
  const Number length(reply.body.size(), reply.framing == Framing::kChunked ? 16 : 10);
  if (reply.framing == Framing::kLength) size += FieldSize("Content-Length", length.View());
  if (reply.framing == Framing::kChunked) size += FieldSize("Transfer-Encoding", "chunked");
  // The Connection field is written only where it differs from the version's default: close for
  // 1.1, keep-alive for 1.0.
  const bool close_field = v11 && !reply.keep_alive();
  const bool keep_alive_field = !v11 && reply.keep_alive();
  if (close_field) size += FieldSize("Connection", "close");
  if (keep_alive_field) size += FieldSize("Connection", "keep-alive");
  size += 2;
  // The whole body goes out as one chunk, so its size line ends the head and FrameTail closes the
  // chunk and adds the zero-length last chunk.
  const bool chunk_line = !reply.head && reply.framing == Framing::kChunked;
  if (chunk_line) size += length.size + 2;

  // Every Put below must add up to exactly `size`, or the bytes written will not fill the room
  // made here.
  const std::size_t start = out.size();
  out.resize(start + size);
  HeadWriter head(out.data() + start);
  head.Put(v11 ? "HTTP/1.1 "sv : "HTTP/1.0 "sv);
  head.Put(status.View());
  head.Put(" "sv);
  head.Put(reason);
  head.Put("\r\n"sv);
  for (const auto& field : reply.fields) head.Field(field.name, field.value);
  if (!sniffed.empty()) head.Field("Content-Type"sv, sniffed);
  head.Field("Date"sv, date);
  if (reply.framing == Framing::kLength) head.Field("Content-Length"sv, length.View());
  if (reply.framing == Framing::kChunked) head.Field("Transfer-Encoding"sv, "chunked"sv);
  if (close_field) head.Field("Connection"sv, "close"sv);
  if (keep_alive_field) head.Field("Connection"sv, "keep-alive"sv);
  head.Put("\r\n"sv);
  if (chunk_line) {
    head.Put(length.View());
    head.Put("\r\n"sv);
  }
}

std::string_view FrameTail(const Reply& reply) {
  return !reply.head && reply.framing == Framing::kChunked ? "\r\n0\r\n\r\n"sv : std::string_view();
}

void FrameReply(const Reply& reply, std::string& out) {
  FrameHead(reply, out);
  // A reply to HEAD keeps the body's Content-Length but sends neither the body nor the tail.
  if (reply.head) return;
  out.append(reply.body).append(FrameTail(reply));
}

void AppendContinue(std::string& out) { out.append("HTTP/1.1 100 Continue\r\n\r\n"); }

}  // namespace http
