/*
 * Counts finished request heads in a byte stream and writes a connection's banner replies, each
 * stamped with the current Date. RequestCounter carries a partial terminator match from one Feed
 * to the next, and ReplyQueue refills its buffer only after the last batch has been fully written.
 */
#include "bench/minimal/wire.hpp"

#include <algorithm>
#include <string_view>

#include "internal/http/protocol/http_date.hpp"

namespace minimal {
namespace {

constexpr std::string_view kBeforeDate = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: ";
constexpr std::string_view kAfterDate = "\r\nContent-Length: 10\r\n\r\ndornavelt\n";
static_assert(kBeforeDate.size() + std::tuple_size_v<http::HttpDateText> + kAfterDate.size() == kReplySize);

}  // namespace

std::size_t RequestCounter::Feed(std::span<const char> bytes) {
  std::size_t requests = 0;
  int matched = matched_;
  for (const char c : bytes) {
    if (c == '\r') {
      // A carriage return after "\r\n" moves to 3. Any other one restarts the match at 1, so
      // "\r\r\n\r\n" still ends a head.
      matched = matched == 2 ? 3 : 1;
    } else if (c == '\n' && (matched == 1 || matched == 3)) {
      if (matched == 3) ++requests;
      // A newline after "\r" gives 2, and a newline after "\r\n\r" ends a head and resets the
      // match to 0.
      matched = matched == 1 ? 2 : 0;
    } else {
      matched = 0;
    }
  }
  matched_ = matched;
  return requests;
}

std::span<const char> ReplyQueue::Next() {
  // A new batch is built only once every byte of the previous one is sent. For example, 40 owed
  // replies give 16 now and leave 24.
  if (sent_ == filled_ && owed_ != 0) {
    const auto replies = static_cast<std::size_t>(std::min<std::uint64_t>(owed_, kBatch));
    const std::string_view date = http::CurrentHttpDate();
    char* out = out_.data();
    for (std::size_t i = 0; i < replies; ++i) {
      out = std::copy(kBeforeDate.begin(), kBeforeDate.end(), out);
      out = std::copy(date.begin(), date.end(), out);
      out = std::copy(kAfterDate.begin(), kAfterDate.end(), out);
    }
    owed_ -= replies;
    filled_ = replies * kReplySize;
    sent_ = 0;
  }
  return {out_.data() + sent_, filled_ - sent_};
}

}  // namespace minimal
