#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace http {

// One header line as it arrived, value without surrounding spaces and tabs.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// The request's header set: names compare without regard to ASCII case; values keep
// their arrival order. Views stay valid while the handler runs.
class Headers {
 public:
  Headers() = default;
  explicit Headers(std::span<const HeaderField> fields) : fields_(fields) {}

  // The first value of the named header, or nothing when the request does not carry it.
  std::optional<std::string_view> Get(std::string_view name) const;
  std::span<const HeaderField> All() const { return fields_; }

 private:
  std::span<const HeaderField> fields_;
};

// How the body ended once its bytes run out: whole, cut at the server's bound, or
// broken (bad chunk framing, connection lost).
enum class BodyEnd { Complete, Cut, Broken };

// The request body as the server gathered it before calling the handler.
class BodyStream {
 public:
  BodyStream() = default;
  BodyStream(std::string_view bytes, BodyEnd end) : bytes_(bytes), end_(end) {}

  std::string_view Bytes() const { return bytes_; }
  BodyEnd End() const { return end_; }

 private:
  std::string_view bytes_;
  BodyEnd end_ = BodyEnd::Complete;
};

struct Request {
  std::string_view method;   // as sent, letter case kept
  std::string_view target;   // as sent: origin-form, absolute-form, "*" or authority
  unsigned version = 11;     // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  BodyStream body;
};

}  // namespace http
