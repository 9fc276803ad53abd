// Feeds arbitrary bytes to one Conversation over the service's real routes, in pieces as a
// socket would deliver them, then ends the input. The output must be a sequence of
// well-formed replies whose framing accounts for every byte, a reply that announces the
// close must be the last one, nothing may follow once the connection is done, and the
// same bytes fed in one piece must give the same replies (apart from the Date values and
// the interim 100 Continue). The byte scans under the JSON reader, the writer and the
// sniffer must agree with their scalar bodies on the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/dornavelt/routes.hpp"
#include "fuzz/scan_agreement.hpp"
#include "internal/http/routing/router.hpp"
#include "internal/models/user.hpp"
#include "tests/http/wire.hpp"
#include "tests/support/chunked.hpp"
#include "tests/support/mask_date.hpp"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

const http::Router& ServiceRouter() {
  // The tokens occur in the seeds; the long name makes a search reply outgrow the reply
  // buffer, so chunked and close-delimited replies are reached too.
  static const models::Users users = models::Users::FromPlainPasswords({
      {"alice", "wonderland", "Alice0Tok1"},
      {"bob", "builder", "Bob0Token2"},
      {"alice", "second", "Alice9Tok3"},
      {"<eve>&\"\t", "s3cr\xC3\xA9t", "Eve0Token4"},
      {std::string(2100, 'z'), "long", "Zed0Token5"},
  });
  static const http::Router router = [] {
    http::Router r;
    dornavelt::RegisterRoutes(r, users);
    return r;
  }();
  return router;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Takes one reply off the front of `out`; returns whether it announces the close.
bool TakeReply(std::string_view& out) {
  Check(out.starts_with("HTTP/1.1 ") || out.starts_with("HTTP/1.0 "));
  const bool v11 = out[7] == '1';
  Check(out.size() > 13 && IsDigit(out[9]) && IsDigit(out[10]) && IsDigit(out[11]) && out[12] == ' ');
  const bool interim = out[9] == '1';
  const std::size_t head_end = out.find("\r\n\r\n");
  Check(head_end != std::string_view::npos);
  std::string_view head = out.substr(0, head_end + 2);
  out.remove_prefix(head_end + 4);

  const std::size_t line_end = head.find("\r\n");
  Check(line_end > 13);  // a reason phrase follows the code
  head.remove_prefix(line_end + 2);
  std::string_view length;
  bool chunked = false;
  bool has_length = false;
  bool connection_close = false;
  bool keep_alive = false;
  int dates = 0;
  while (!head.empty()) {
    const std::size_t end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(end + 2);
    const std::size_t colon = line.find(": ");
    Check(colon != std::string_view::npos && colon > 0);
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 2);
    Check(name.find_first_of(" \t\r\n") == std::string_view::npos);
    Check(value.find_first_of("\r\n") == std::string_view::npos);
    if (name == "Content-Length") {
      Check(!has_length && !value.empty() && value.size() < 8);
      for (const char c : value) Check(IsDigit(c));
      has_length = true;
      length = value;
    } else if (name == "Transfer-Encoding") {
      Check(value == "chunked" && v11 && !chunked);
      chunked = true;
    } else if (name == "Connection") {
      connection_close = value == "close";
      keep_alive = value == "keep-alive";
    } else if (name == "Date") {
      ++dates;
    }
  }
  if (interim) {
    Check(v11 && !has_length && !chunked && dates == 0);
    return false;
  }
  Check(dates == 1 && !(has_length && chunked));

  // A reply to HEAD carries the framing of the GET reply but no body. No body that the
  // service writes begins like a status line, so a reply followed by one, or by the end,
  // may be a HEAD reply.
  const bool may_be_head = out.empty() || out.starts_with("HTTP/1.");
  if (has_length) {
    const std::size_t size = std::stoul(std::string(length));
    if (!may_be_head) {
      Check(out.size() >= size);
      out.remove_prefix(size);
    }
  } else if (chunked) {
    if (!may_be_head) {
      const auto chunked = test_support::Dechunk(out);
      Check(chunked.status == test_support::Dechunked::Status::kComplete);
      out.remove_prefix(chunked.size);
    }
  } else {
    // An HTTP/1.0 reply without a length ends with the connection.
    Check(!v11 && !keep_alive);
    out = {};
  }
  return v11 ? connection_close : !keep_alive;
}

// Checks `out` is replies back to back; returns whether the last one closes.
bool CheckReplies(std::string_view out) {
  bool closes = false;
  while (!out.empty()) {
    Check(!closes);  // nothing may follow a reply that ends the connection
    closes = TakeReply(out);
  }
  return closes;
}

// The replies with the Date values masked and the interim "100 Continue" dropped: whether a
// go-ahead is owed depends on whether the body came along with the head.
std::string Comparable(std::string text) {
  constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  for (std::size_t at = text.find(kContinue); at != std::string::npos; at = text.find(kContinue, at)) {
    text.erase(at, kContinue.size());
  }
  return e2e::MaskDate(std::move(text));
}

// Piece sizes from 1 to 64 bytes, derived from the input so that a crash reproduces.
std::vector<std::size_t> PieceSizes(std::string_view input) {
  std::uint64_t state = 14695981039346656037ull;
  for (const char c : input) state = (state ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  std::vector<std::size_t> sizes;
  for (std::size_t total = 0; total < input.size();) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    sizes.push_back(1 + state % 64);
    total += sizes.back();
  }
  return sizes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz_support::CheckScansAgree(input);
  const http::Router& router = ServiceRouter();

  // In pieces, as reads from a socket, and sent as a session sends them: what a call leaves
  // unused waits for more bytes, a reply's pending body and tail follow it.
  http::testing::Wire pieces(router);
  std::string piecewise;
  std::size_t fed = 0;
  for (const std::size_t piece : PieceSizes(input)) {
    const std::size_t before = piecewise.size();
    const bool was_done = pieces.Talk().Done();
    piecewise += pieces.Receive(input.substr(fed, piece));
    fed += piece;
    Check(!was_done || piecewise.size() == before);
  }
  // The connection is done exactly when its last reply said it closes.
  Check(CheckReplies(piecewise) == pieces.Talk().Done());
  const std::size_t before_end = piecewise.size();
  const bool was_done = pieces.Talk().Done();
  piecewise += pieces.InputEnded();
  Check(pieces.Talk().Done() && pieces.Talk().HeldBytes() == 0);
  Check(!was_done || piecewise.size() == before_end);
  const std::string_view added = std::string_view(piecewise).substr(before_end);
  Check(added.empty() || CheckReplies(added));
  CheckReplies(piecewise);

  // In one piece. Beast checks a head as far as it has arrived, but once it had to wait
  // for more it checks again only when the head's end is in. So a malformed head that
  // never ends is refused when it comes at once and left unanswered when it comes in
  // pieces; everything else must come out the same.
  http::testing::Wire whole(router);
  std::string at_once = whole.Receive(input);
  at_once += whole.InputEnded();
  const std::string masked = Comparable(at_once);
  const std::string expected = Comparable(piecewise);
  if (masked != expected) {
    Check(!was_done && added.empty() && masked.starts_with(expected));
    std::string_view refusal = std::string_view(masked).substr(expected.size());
    Check(refusal.substr(8, 5) == " 400 " && TakeReply(refusal) && refusal.empty());
  }
  return 0;
}
