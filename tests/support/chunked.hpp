#pragma once

// The one test-side reader of chunked bodies, for replies our servers frame: chunk sizes in
// lower-case hexadecimal, no chunk extensions, no trailers.

#include <cstddef>
#include <string>
#include <string_view>

namespace test_support {

struct Dechunked {
  enum class Status { kComplete, kIncomplete, kMalformed };
  Status status = Status::kIncomplete;
  std::size_t size = 0;  // bytes of the text the chunked body spans, when complete
  std::string body;      // the chunks' bytes, joined
};

// Reads the chunked body at the start of `text`.
inline Dechunked Dechunk(std::string_view text) {
  const auto stop = [](Dechunked::Status status) {
    Dechunked out;
    out.status = status;
    return out;
  };
  Dechunked out;
  std::size_t at = 0;
  for (;;) {
    std::size_t size = 0;
    std::size_t digits = 0;
    for (; at + digits < text.size(); ++digits) {
      const char c = text[at + digits];
      const int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (value < 0) break;
      if (digits == 8) return stop(Dechunked::Status::kMalformed);
      size = size * 16 + static_cast<std::size_t>(value);
    }
    const std::string_view rest = text.substr(at + digits);
    if (rest.size() < 2) return stop(Dechunked::Status::kIncomplete);
    if (digits == 0 || !rest.starts_with("\r\n")) return stop(Dechunked::Status::kMalformed);
    at += digits + 2;
    if (text.size() - at < size + 2) return stop(Dechunked::Status::kIncomplete);
    if (text.substr(at + size, 2) != "\r\n") return stop(Dechunked::Status::kMalformed);
    out.body.append(text.substr(at, size));
    at += size + 2;
    if (size == 0) {
      out.status = Dechunked::Status::kComplete;
      out.size = at;
      return out;
    }
  }
}

}  // namespace test_support
