/*
 * Parses HTTP/1.x responses from a stream split anywhere, counting finished final replies and
 * keeping the status, body size, chunking and closing of the latest one. Feed dispatches on
 * state_: FeedHead gathers the head in line_ and ParseHead reads it, then the body is skipped by
 * length or chunk by chunk through FeedLine. EndReply publishes the pending values and returns to
 * the head state. Once failed_ is set, Feed reads nothing more.
 */
#include "bench/response_reader.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace bench {
namespace {

// 64 KiB is the cap on a head and on any single chunk-size or trailer line; going past it fails
// the reader.
constexpr std::size_t kMaxHead = 64 << 10;

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool ContainsIgnoringCase(std::string_view text, std::string_view word) {
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (EqualsIgnoringCase(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::size_t ResponseReader::Feed(std::string_view data) {
  std::size_t replies = 0;
  while (!data.empty() && !failed_) {
    bool done = false;
    std::size_t used = 0;
    switch (state_) {
      case State::kHead: used = FeedHead(data, done); break;
      case State::kBody:
      case State::kChunkData: {
        // remaining_ counts the body or chunk bytes still due. Only what this data holds is taken,
        // and the rest waits for the next Feed.
        used = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size()));
        remaining_ -= used;
        pending_body_ += used;
        if (remaining_ == 0) {
          if (state_ == State::kBody) {
            done = EndReply();
          } else {
            state_ = State::kChunkEnd;
            // remaining_ is reused to count the two bytes of the CRLF: at 2 a '\r' is expected,
            // and at 1 a '\n'.
            remaining_ = 2;
          }
        }
        break;
      }
      case State::kChunkEnd: {
        // The CRLF after a chunk's data.
        while (used < data.size() && remaining_ > 0) {
          if (data[used] != (remaining_ == 2 ? '\r' : '\n')) failed_ = true;
          ++used;
          --remaining_;
        }
        if (remaining_ == 0) state_ = State::kChunkLine;
        break;
      }
      case State::kChunkLine:
      case State::kTrailer: {
        bool line_done = false;
        used = FeedLine(data, line_done);
        if (!line_done) break;
        const std::string_view line(line_.data(), line_.size() - 2);
        if (state_ == State::kTrailer) {
          if (line.empty()) done = EndReply();
        } else {
          // Chunk extensions after ';' are dropped, and the size is read in hex, so "1a;x=y" gives
          // 26 bytes.
          const auto size_text = line.substr(0, line.find(';'));
          std::uint64_t size = 0;
          const auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
          if (ec != std::errc() || end == size_text.data()) {
            failed_ = true;
          } else if (size == 0) {
            // A zero-size chunk ends the data, and trailer lines are then read until a blank one
            // ends the reply.
            state_ = State::kTrailer;
          } else {
            state_ = State::kChunkData;
            remaining_ = size;
          }
        }
        line_.clear();
        break;
      }
    }
    data.remove_prefix(used);
    if (done) ++replies;
  }
  return replies;
}

std::size_t ResponseReader::FeedLine(std::string_view data, bool& line_done) {
  const std::size_t before = line_.size();
  const std::size_t end = data.find('\n');
  // Only bytes up to and including the first newline are taken, and the remainder goes to whatever
  // state follows.
  const std::size_t take = end == std::string_view::npos ? data.size() : end + 1;
  line_.append(data.substr(0, take));
  line_done = end != std::string_view::npos;
  if (line_done && (line_.size() < 2 || line_[line_.size() - 2] != '\r')) failed_ = true;
  if (line_.size() > kMaxHead) failed_ = true;
  return line_.size() - before;
}

std::size_t ResponseReader::FeedHead(std::string_view data, bool& done) {
  const std::size_t before = line_.size();
  line_.append(data);
  // Starting the search three bytes back finds a terminator split across calls, such as "\r\n\r"
  // and then "\n".
  const std::size_t from = before >= 3 ? before - 3 : 0;
  const std::size_t end = line_.find("\r\n\r\n", from);
  if (end == std::string::npos) {
    if (line_.size() > kMaxHead) failed_ = true;
    return data.size();
  }
  // Bytes past the head are cut off and not counted as used, so the body states read them next.
  line_.resize(end + 4);
  const std::size_t used = line_.size() - before;
  if (!ParseHead()) {
    failed_ = true;
    return used;
  }
  line_.clear();
  pending_body_ = 0;
  // A 1xx reply is neither published nor counted.
  if (pending_status_ < 200) {
    state_ = State::kHead;  // an interim reply: the final one follows
  } else if (pending_chunked_) {
    state_ = State::kChunkLine;
  } else if (remaining_ == 0 || pending_status_ == 204 || pending_status_ == 304) {
    done = EndReply();
  } else {
    state_ = State::kBody;
  }
  return used;
}

bool ResponseReader::ParseHead() {
  std::string_view head(line_);
  const std::size_t first_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, first_end);
  // The three status digits must sit at offsets 9 to 11, as in "HTTP/1.1 200".
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1.") return false;
  const auto [end, ec] = std::from_chars(status_line.data() + 9, status_line.data() + 12, pending_status_);
  if (ec != std::errc() || end != status_line.data() + 12) return false;

  bool has_length = false;
  pending_chunked_ = false;
  // HTTP/1.0 closes by default. Keep-alive is tested after close, so a value naming both keeps the
  // connection.
  pending_closes_ = status_line.substr(0, 8) == "HTTP/1.0";
  remaining_ = 0;
  head.remove_prefix(first_end + 2);
  while (!head.empty() && head.substr(0, 2) != "\r\n") {
    const std::size_t line_end = head.find("\r\n");
    const std::string_view field = head.substr(0, line_end);
    head.remove_prefix(line_end + 2);
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = Trim(field.substr(colon + 1));
    if (EqualsIgnoringCase(name, "Content-Length")) {
      // A repeated Content-Length overwrites the earlier one.
      const auto [v_end, v_ec] = std::from_chars(value.data(), value.data() + value.size(), remaining_);
      if (v_ec != std::errc() || v_end != value.data() + value.size()) return false;
      has_length = true;
    } else if (EqualsIgnoringCase(name, "Transfer-Encoding")) {
      pending_chunked_ = ContainsIgnoringCase(value, "chunked");
    } else if (EqualsIgnoringCase(name, "Connection")) {
      if (ContainsIgnoringCase(value, "close")) pending_closes_ = true;
      if (ContainsIgnoringCase(value, "keep-alive")) pending_closes_ = false;
    }
  }
  // A final reply that ends only with the connection cannot be counted on a kept connection.
  return pending_status_ < 200 || pending_status_ == 204 || pending_status_ == 304 || has_length || pending_chunked_;
}

// This always returns true, so that callers can assign it straight to done.
bool ResponseReader::EndReply() {
  status_ = pending_status_;
  body_size_ = pending_body_;
  last_chunked_ = pending_chunked_;
  last_closes_ = pending_closes_;
  state_ = State::kHead;
  remaining_ = 0;
  return true;
}

}  // namespace bench
