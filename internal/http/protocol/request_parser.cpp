#include "internal/http/protocol/request_parser.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <cstring>
#include <string>

#include "internal/ascii/ascii.hpp"
#include "internal/errors/errors.hpp"
#include "internal/http/api/buffer_reuse.hpp"
#include "internal/http/routing/target.hpp"

namespace http {
namespace {

namespace beast_http = boost::beast::http;
using errors::Errc;

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The characters of a token, such as a method.
constexpr auto kTokenChars =
    ascii::ByteSet("!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");

constexpr bool IsTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

// What Beast takes for a target: any byte but controls, space and DEL.
constexpr bool IsTargetChar(char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7F; }

// Whether `bytes` holds a line feed without a carriage return before it, from `from` on.
bool HasBareLineFeed(std::string_view bytes, std::size_t from) {
  for (std::size_t at = bytes.find('\n', from); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
    if (at == 0 || bytes[at - 1] != '\r') return true;
  }
  return false;
}

}  // namespace

// Each part in a loop of its own, on a local index: the bytes looked at could alias the
// members, which would then be stored and loaded again at every byte.
RequestLineScan::Step RequestLineScan::Scan(std::string_view line) {
  static constexpr std::string_view kVersion = "HTTP/0.0\r\n";  // each 0 stands for a digit
  std::size_t at = seen_;
  const auto stop = [&](Step step) {
    seen_ = at;
    return step;
  };
  if (part_ == Part::kMethod) {
    while (at < line.size() && IsTokenChar(line[at])) ++at;
    if (at == line.size()) return stop(Step::kMore);
    if (line[at] != ' ' || at == 0) return stop(Step::kBad);
    part_ = Part::kTarget;
    part_start_ = ++at;
  }
  if (part_ == Part::kTarget) {
    while (at < line.size() && IsTargetChar(line[at])) ++at;
    if (at == line.size()) return stop(Step::kMore);
    if (line[at] != ' ' || at == part_start_) return stop(Step::kBad);
    part_ = Part::kVersion;
    part_start_ = ++at;
  }
  // Usually the whole version has come, and is looked at in one go.
  if (at == part_start_ && line.size() - at >= kVersion.size()) {
    const char* version = line.data() + at;
    const bool good = std::memcmp(version, "HTTP/", 5) == 0 && IsDigit(version[5]) && version[6] == '.' &&
                      IsDigit(version[7]) && version[8] == '\r' && version[9] == '\n';
    at += kVersion.size();
    return stop(good ? Step::kDone : Step::kBad);
  }
  const std::size_t end = std::min(line.size(), part_start_ + kVersion.size());
  for (; at < end; ++at) {
    const char expected = kVersion[at - part_start_];
    if (expected == '0' ? !IsDigit(line[at]) : line[at] != expected) return stop(Step::kBad);
  }
  return stop(at == part_start_ + kVersion.size() ? Step::kDone : Step::kMore);
}

RequestParser::RequestParser(RequestText& text) : text_(text) {
  header_limit(kHeaderLimit);
  body_limit(boost::none);  // the bound is ours: the handler runs even for a longer body
}

std::size_t RequestParser::Put(std::string_view input, error_code& ec) {
  std::size_t used = 0;
  if (version_ == 0) {
    used = PutRequestLine(input, ec);
    if (ec) return used;
  }
  const std::string_view rest = input.substr(used);
  if (rest.empty()) {
    ec = beast_http::error::need_more;
    return used;
  }
  // Beast bounds the line, and then the fields, by what one call is given, so that what
  // earlier calls used would come on top: the bound given is what the head has left, less
  // the line when it goes along in this call.
  const bool in_head = !is_header_done();
  if (in_head) {
    const std::size_t line = version_ == 0 ? line_.Size() : 0;
    header_limit(static_cast<std::uint32_t>(kHeaderLimit - head_used_ - line));
  }
  const std::size_t taken = put(boost::asio::buffer(rest.data(), rest.size()), ec);
  if (in_head) head_used_ += taken;
  // What Beast leaves unused is head or chunk framing, never body bytes, and it parses that
  // again only once a CRLF CRLF is in; a bare LF there can never pass, so it fails now.
  held_checked_ = held_checked_ > taken ? held_checked_ - taken : 0;
  if (ec == beast_http::error::need_more) {
    const std::string_view held = rest.substr(taken);
    if (HasBareLineFeed(held, held_checked_)) ec = beast_http::error::bad_line_ending;
    held_checked_ = held.size();
  }
  return used + taken;
}

// Beast needs eight bytes of version before it can refuse a line, and once it has had to
// wait it looks at the line again only when the whole head is in: so it is given the line
// only once the line is whole and sound.
std::size_t RequestParser::PutRequestLine(std::string_view input, error_code& ec) {
  const std::string_view line = input.substr(0, kHeaderLimit);
  switch (line_.Scan(line)) {
    case RequestLineScan::Step::kMore:
      ec = input.size() >= kHeaderLimit ? beast_http::error::header_limit : beast_http::error::need_more;
      return 0;
    case RequestLineScan::Step::kBad: ec = Errc::kBadRequestLine; return 0;
    case RequestLineScan::Step::kDone: break;
  }
  const std::string_view whole = line.substr(0, line_.Size());
  const std::size_t minor = whole.size() - 3;
  const bool later_minor = whole[minor - 2] == '1' && whole[minor] > '1';
  // Usually the line goes to Beast along with what follows it (Put), under the bound the head
  // has left after the line, which the line itself must then fit. It goes alone when it is
  // rewritten, or longer than half the head's bound.
  if (!later_minor && whole.size() <= kHeaderLimit / 2) return 0;
  std::size_t taken = 0;
  if (later_minor) {
    // A later minor version of HTTP/1 is served as the latest this server speaks
    // (RFC 9110 section 2.5); Beast knows only 1.0 and 1.1.
    std::string as_11(whole);
    as_11[minor] = '1';
    taken = put(boost::asio::buffer(as_11), ec);
  } else {
    taken = put(boost::asio::buffer(whole.data(), whole.size()), ec);
  }
  // Beast stops after the line, for want of more; anything else is its refusal.
  if (ec != beast_http::error::need_more || taken != whole.size()) {
    if (!ec) ec = Errc::kBadRequestLine;
    return 0;
  }
  ec = {};
  head_used_ = whole.size();
  return whole.size();
}

void RequestParser::on_request_impl(beast_http::verb, string_view method, string_view target, int version,
                                    error_code&) {
  text_.method = text_.Keep(method);
  text_.target = text_.Keep(target);
  SplitTarget(text_);
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(beast_http::field name, string_view name_text, string_view value, error_code&) {
  // Beast reports a chunked body's trailer fields here too; they are not the request's headers.
  if (is_header_done()) return;
  text_.KeepField(name_text, value);
  switch (name) {
    case beast_http::field::host:
      ++hosts_;
      hosts_valid_ = hosts_valid_ && IsValidHost(value);
      break;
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
  } else if (!hosts_valid_) {
    ec = Errc::kBadHost;
  } else if (!HasValidEscapes(text_.View(text_.path))) {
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
