#pragma once

// Finds where each HTTP/1.1 reply ends in a byte stream, without keeping the bodies: enough
// for a load client to count replies, check their status and measure their sizes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

class ResponseReader {
 public:
  // Consumes all of `data`; returns how many final replies ended in it. Interim (1xx)
  // replies are skipped. After a fault, `failed()` holds and nothing more is read.
  std::size_t Feed(std::string_view data);

  bool failed() const { return failed_; }
  // Of the last final reply that ended.
  int status() const { return status_; }
  std::size_t body_size() const { return body_size_; }
  bool chunked() const { return last_chunked_; }
  bool closes() const { return last_closes_; }

 private:
  enum class State { kHead, kBody, kChunkLine, kChunkData, kChunkEnd, kTrailer };

  // Each returns the bytes it used of `data`, and sets `done` when a reply ended.
  std::size_t FeedHead(std::string_view data, bool& done);
  std::size_t FeedLine(std::string_view data, bool& line_done);
  bool ParseHead();
  bool EndReply();

  State state_ = State::kHead;
  std::string line_;  // the head, or the chunk line or trailer line, while it is incomplete
  std::uint64_t remaining_ = 0;
  bool failed_ = false;

  int pending_status_ = 0;
  bool pending_chunked_ = false;
  bool pending_closes_ = false;
  std::size_t pending_body_ = 0;

  int status_ = 0;
  std::size_t body_size_ = 0;
  bool last_chunked_ = false;
  bool last_closes_ = false;
};

}  // namespace bench
