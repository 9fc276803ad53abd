#include "internal/http/request_parser.hpp"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "internal/ascii/ascii.hpp"
#include "internal/errors/errors.hpp"
#include "internal/http/buffer_reuse.hpp"
#include "internal/http/target.hpp"

namespace http {

namespace beast_http = boost::beast::http;
using errors::Errc;

RequestParser::RequestParser(RequestText& text) : text_(text) {
  header_limit(kHeaderLimit);
  body_limit(boost::none);  // the bound is ours: the handler runs even for a longer body
}

void RequestParser::on_request_impl(beast_http::verb, string_view method, string_view target, int version,
                                    error_code&) {
  text_.method = text_.Keep(method);
  text_.target = text_.Keep(target);
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(beast_http::field name, string_view name_text, string_view value, error_code&) {
  // Beast reports a chunked body's trailer fields here too; they are not the request's headers.
  if (is_header_done()) return;
  text_.KeepField(name_text, value);
  switch (name) {
    case beast_http::field::host: ++hosts_; break;
    case beast_http::field::transfer_encoding:
      ++transfer_encodings_;
      chunked_ = ascii::EqualsIgnoringCase(value, "chunked");
      break;
    case beast_http::field::expect: expect_continue_ = ascii::EqualsIgnoringCase(value, "100-continue"); break;
    default: break;
  }
}

void RequestParser::on_header_impl(error_code& ec) {
  // Only plain chunked framing is decoded; anything else would leave the body's end unknown.
  if (transfer_encodings_ > 0 && (transfer_encodings_ > 1 || !chunked_)) {
    ec = Errc::kBadTransferCoding;
  } else if (version_ >= 11 && hosts_ != 1) {
    ec = Errc::kMissingHost;
  } else if (!HasValidEscapes(SplitTarget(text_.View(text_.target)).path)) {
    ec = Errc::kBadPercentEscape;
  }
  // Beast counts the head as complete even when this refuses it.
  head_refused_ = static_cast<bool>(ec);
}

std::size_t RequestParser::Gather(string_view body, error_code& ec) {
  // A body of known length that outgrows what a connection keeps gets its length, up to the
  // bound, at once: growing by doubling would leave each step's memory behind in the heap.
  if (!chunked_ && text_.body.size() + body.size() > kKeptCapacity) {
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(content_length().value_or(0), kBodyLimit));
    if (text_.body.capacity() < length) text_.body.reserve(length);
  }
  const std::size_t room = kBodyLimit - text_.body.size();
  if (body.size() > room) {
    text_.body.append(body.data(), room);
    body_cut_ = true;
    ec = beast_http::error::body_limit;
    return room;
  }
  text_.body.append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) { return Gather(body, ec); }

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return Gather(body, ec);
}

}  // namespace http
