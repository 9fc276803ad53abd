#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// A connection's request text: the head copied out of the read buffer, and the body. The
// head refers to its pieces by their place in the arena, never by pointer, so the arena may
// grow while the head is parsed; views are made only when a piece is looked at. The fields
// are kept in the arena too, as "name:value\n", so that the text of a head is never larger
// than the head was on the wire, however many fields it holds. Cleared for each request,
// the capacity kept.
struct RequestText {
  struct Span {
    std::size_t offset = 0;
    std::size_t size = 0;
  };

  std::string arena;  // method, target, then the header fields in arrival order
  Span method;
  Span target;
  // The target's path and query, still percent-encoded: parts of `target`, split once when
  // the request line is read (see SplitTarget).
  Span path;
  Span query;
  std::size_t fields = std::string::npos;  // where the fields begin in the arena, if any
  std::string body;

  // Copies `text` into the arena.
  Span Keep(std::string_view text);
  // Appends a header field. A name never holds a colon nor a value a line feed: the
  // parser refuses such heads.
  void KeepField(std::string_view name, std::string_view value);
  std::string_view View(Span span) const { return std::string_view(arena).substr(span.offset, span.size); }
  // Empties the text for the next request, keeping each buffer's memory up to `kept` bytes.
  void Clear(std::size_t kept);
  void Clear();
};

// The request's header set: names compare without regard to ASCII case; values keep their
// arrival order, without the spaces and tabs around them.
class RequestHeaders {
 public:
  explicit RequestHeaders(const RequestText& text) : text_(&text) {}

  // The first value of the named header, or nothing when the request does not carry it.
  std::optional<std::string_view> Get(std::string_view name) const;

 private:
  const RequestText* text_;
};

// How the body ended once its bytes run out: whole, cut at the server's bound, or broken
// (bad chunk framing, connection lost).
enum class BodyEnd { kComplete, kCut, kBroken };

// The request body as the server gathered it before calling the handler.
class BodyStream {
 public:
  BodyStream(std::string_view bytes, BodyEnd end) : bytes_(bytes), end_(end) {}

  std::string_view Bytes() const { return bytes_; }
  BodyEnd End() const { return end_; }

 private:
  std::string_view bytes_;
  BodyEnd end_;
};

// One request as a handler sees it, valid while the handler runs.
class Request {
 public:
  Request(const RequestText& text, unsigned version, BodyEnd end) : text_(&text), version_(version), end_(end) {}

  std::string_view Method() const { return text_->View(text_->method); }  // as sent, letter case kept
  // As sent: origin-form, absolute-form, "*" or authority.
  std::string_view Target() const { return text_->View(text_->target); }
  // The target's path and query (after the "?"), still percent-encoded.
  std::string_view Path() const { return text_->View(text_->path); }
  std::string_view Query() const { return text_->View(text_->query); }
  unsigned Version() const { return version_; }  // 10 for HTTP/1.0, 11 for HTTP/1.1
  RequestHeaders Headers() const { return RequestHeaders(*text_); }
  BodyStream Body() const { return BodyStream(text_->body, end_); }

 private:
  const RequestText* text_;
  unsigned version_;
  BodyEnd end_;
};

}  // namespace http
