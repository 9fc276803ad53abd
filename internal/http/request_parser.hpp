#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>

#include "internal/http/buffer_reuse.hpp"
#include "internal/http/request.hpp"

namespace http {

// Bounds on what one request may hold in memory.
inline constexpr std::size_t kHeaderLimit = 1 << 20;
inline constexpr std::size_t kBodyLimit = 1 << 20;
// Where a connection's requests are kept while they are parsed and handled: cleared for
// each request, the capacity kept, so a request costs no allocation once the buffers fit.
struct RequestStorage {
  struct Span {
    std::size_t offset = 0;
    std::size_t size = 0;
  };

  std::string arena;  // method, target, names and values, copied out of the read buffer
  std::vector<std::pair<Span, Span>> field_spans;
  std::vector<HeaderField> fields;  // views into the arena, made once the head is complete
  std::string body;

  void Clear();
};

// Beast's request parser, with the head copied into the connection's storage and the body
// gathered there up to kBodyLimit. It refuses, as errors on the head, what Beast lets
// through: a transfer coding other than chunked alone, HTTP/1.1 without exactly one Host,
// and a bad percent-escape in the path. A chunked body's trailer fields are read and
// dropped. One parser serves one request.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(RequestStorage& storage);

  // The request, once the head is complete: views into the storage.
  Request View(BodyEnd end) const;
  // 10 or 11 once the request line is read, else 0.
  unsigned Version() const { return version_; }
  bool IsHead() const { return Resolve(method_span_) == "HEAD"; }
  bool ExpectsContinue() const { return expect_continue_; }
  // The head is not one to answer: parsing it failed or it is refused.
  bool HeadFailed() const { return !is_header_done() || head_refused_; }
  // The body was longer than kBodyLimit; the storage holds its first kBodyLimit bytes.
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

  RequestStorage::Span Keep(string_view text);
  std::string_view Resolve(RequestStorage::Span span) const;
  std::size_t Gather(string_view body, error_code& ec);

  RequestStorage& storage_;
  RequestStorage::Span method_span_;
  RequestStorage::Span target_span_;
  std::string_view method_;
  std::string_view target_;
  unsigned version_ = 0;
  int hosts_ = 0;
  int transfer_encodings_ = 0;
  bool chunked_ = false;
  bool expect_continue_ = false;
  bool head_refused_ = false;
  bool body_cut_ = false;
};

}  // namespace http
