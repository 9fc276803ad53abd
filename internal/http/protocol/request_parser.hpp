#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <string_view>

#include "internal/http/api/request.hpp"

namespace http {

// Bounds on what one request may hold in memory.
inline constexpr std::size_t kHeaderLimit = 1 << 20;
inline constexpr std::size_t kBodyLimit = 1 << 20;

// The request line as it arrives, checked by the grammar Beast applies to it (a method of
// token characters, a target of visible characters, "HTTP/" digit "." digit, CRLF) one byte
// at a time and never again: a bad line is refused at its first bad byte, however short,
// and a good one is handed to Beast whole.
class RequestLineScan {
 public:
  enum class Step { kMore, kBad, kDone };
  // `line` holds the line from its first byte as far as it has come.
  Step Scan(std::string_view line);
  // Once kDone: the line's length, CRLF included.
  std::size_t Size() const { return seen_; }

 private:
  enum class Part { kMethod, kTarget, kVersion };
  Part part_ = Part::kMethod;
  std::size_t part_start_ = 0;
  std::size_t seen_ = 0;
};

// Beast's request parser, with the head copied into the connection's RequestText and the
// body gathered there up to kBodyLimit. It refuses, as errors on the head, what Beast lets
// through: a transfer coding other than chunked alone, HTTP/1.1 without exactly one Host, a
// Host value that is no host and port, and a bad percent-escape in the path. It answers at
// once where Beast would wait: a request line that cannot be one, and a bare LF in the head
// or in a chunked body's framing, which Beast would look at only once a CRLF CRLF came
// after it. A later minor version of HTTP/1 is read as HTTP/1.1. The head, request line to
// empty line, is at most kHeaderLimit bytes however it arrives. A chunked body's trailer
// fields are read and dropped. One parser serves one request.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(RequestText& text);

  // Parses what it can of `input`, which begins with whatever the last call left unused,
  // and returns how many bytes it used; need_more when the rest waits for more bytes.
  std::size_t Put(std::string_view input, boost::beast::error_code& ec);

  // The request, once the head is complete.
  Request View(BodyEnd end) const { return Request(text_, version_, end); }
  // 10 or 11 once the request line is read, else 0.
  unsigned Version() const { return version_; }
  bool IsHead() const { return text_.View(text_.method) == "HEAD"; }
  // False for an HTTP/1.0 request with a transfer coding: its sender's version has none, so
  // where its body ends is not to be trusted (RFC 9112 section 6.1).
  bool FramingTrusted() const { return version_ >= 11 || transfer_encodings_ == 0; }
  bool ExpectsContinue() const { return expect_continue_; }
  // The head is not one to answer: parsing it failed or it is refused.
  bool HeadFailed() const { return !is_header_done() || head_refused_; }
  // The body was longer than kBodyLimit; the text holds its first kBodyLimit bytes.
  bool BodyCut() const { return body_cut_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view name_text, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  std::size_t PutRequestLine(std::string_view input, error_code& ec);
  std::size_t Gather(string_view body, error_code& ec);

  RequestText& text_;
  RequestLineScan line_;
  std::size_t head_used_ = 0;     // bytes of the head Beast has used
  std::size_t held_checked_ = 0;  // bytes at the start of what Beast left unused seen to hold no bare LF
  unsigned version_ = 0;
  int hosts_ = 0;
  bool hosts_valid_ = true;
  int transfer_encodings_ = 0;
  bool chunked_ = false;
  bool expect_continue_ = false;
  bool head_refused_ = false;
  bool body_cut_ = false;
};

}  // namespace http
