#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <string_view>

#include "internal/http/request.hpp"

namespace http {

// Bounds on what one request may hold in memory.
inline constexpr std::size_t kHeaderLimit = 1 << 20;
inline constexpr std::size_t kBodyLimit = 1 << 20;

// Beast's request parser, with the head copied into the connection's RequestText and the
// body gathered there up to kBodyLimit. It refuses, as errors on the head, what Beast lets
// through: a transfer coding other than chunked alone, HTTP/1.1 without exactly one Host,
// and a bad percent-escape in the path. A chunked body's trailer fields are read and
// dropped. One parser serves one request.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(RequestText& text);

  // The request, once the head is complete.
  Request View(BodyEnd end) const { return Request(text_, version_, end); }
  // 10 or 11 once the request line is read, else 0.
  unsigned Version() const { return version_; }
  bool IsHead() const { return text_.View(text_.method) == "HEAD"; }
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

  std::size_t Gather(string_view body, error_code& ec);

  RequestText& text_;
  unsigned version_ = 0;
  int hosts_ = 0;
  int transfer_encodings_ = 0;
  bool chunked_ = false;
  bool expect_continue_ = false;
  bool head_refused_ = false;
  bool body_cut_ = false;
};

}  // namespace http
