#include "internal/http/request_parser.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "internal/ascii/ascii.hpp"
#include "internal/http/target.hpp"

namespace http {

namespace beast_http = boost::beast::http;

void RequestStorage::Clear() {
  ClearKeepingLittle(arena);
  field_spans.clear();
  fields.clear();
  ClearKeepingLittle(body);
}

RequestParser::RequestParser(RequestStorage& storage) : storage_(storage) {
  header_limit(kHeaderLimit);
  body_limit(boost::none);  // the bound is ours: the handler runs even for a longer body
}

Request RequestParser::View(BodyEnd end) const {
  return Request{method_, target_, version_, Headers(storage_.fields), BodyStream(storage_.body, end)};
}

RequestStorage::Span RequestParser::Keep(string_view text) {
  const RequestStorage::Span span{storage_.arena.size(), text.size()};
  storage_.arena.append(text.data(), text.size());
  return span;
}

std::string_view RequestParser::Resolve(RequestStorage::Span span) const {
  return std::string_view(storage_.arena).substr(span.offset, span.size);
}

void RequestParser::on_request_impl(beast_http::verb, string_view method, string_view target, int version,
                                    error_code&) {
  method_span_ = Keep(method);
  target_span_ = Keep(target);
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(beast_http::field name, string_view name_text, string_view value, error_code&) {
  // Beast reports a chunked body's trailer fields here too. They are not part of the
  // request's headers, and keeping them would move the arena under the head's views.
  if (is_header_done()) return;
  storage_.field_spans.emplace_back(Keep(name_text), Keep(value));
  const std::string_view text(value.data(), value.size());
  switch (name) {
    case beast_http::field::host: ++hosts_; break;
    case beast_http::field::transfer_encoding:
      ++transfer_encodings_;
      chunked_ = ascii::EqualsIgnoringCase(text, "chunked");
      break;
    case beast_http::field::expect: expect_continue_ = ascii::EqualsIgnoringCase(text, "100-continue"); break;
    default: break;
  }
}

void RequestParser::on_header_impl(error_code& ec) {
  // The arena is complete: its views stay valid until the next request.
  method_ = Resolve(method_span_);
  target_ = Resolve(target_span_);
  for (const auto& [name, value] : storage_.field_spans) storage_.fields.push_back({Resolve(name), Resolve(value)});

  // Only plain chunked framing is decoded; anything else would leave the body's end unknown.
  if (transfer_encodings_ > 0 && (transfer_encodings_ > 1 || !chunked_)) {
    ec = beast_http::error::bad_transfer_encoding;
  } else if (version_ >= 11 && hosts_ != 1) {
    ec = beast_http::error::bad_field;
  } else if (!HasValidEscapes(SplitTarget(target_).path)) {
    ec = beast_http::error::bad_target;
  }
  // Beast counts the head as complete even when this refuses it.
  head_refused_ = static_cast<bool>(ec);
}

std::size_t RequestParser::Gather(string_view body, error_code& ec) {
  const std::size_t room = kBodyLimit - storage_.body.size();
  if (body.size() > room) {
    storage_.body.append(body.data(), room);
    body_cut_ = true;
    ec = beast_http::error::body_limit;
    return room;
  }
  storage_.body.append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) { return Gather(body, ec); }

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return Gather(body, ec);
}

}  // namespace http
