#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace minimal {

// One reply: the service's banner, byte for byte, with the Date of the second it is copied in.
inline constexpr std::size_t kReplySize = 127;

// Counts requests by the blank line that ends each head, across reads split anywhere. The
// servers read no further into a request: every one of them is answered with the banner.
class RequestCounter {
 public:
  [[nodiscard]] std::size_t Feed(std::span<const char> bytes);

 private:
  int matched_ = 0;  // how much of "\r\n\r\n" the bytes so far end with
};

// The replies one connection owes, in order, and the bytes of those being written. A reply's
// bytes are copied in only when they are about to go out, so that a send still in flight never
// sees the Date change under it, and what a client that does not read can pile up is a count.
class ReplyQueue {
 public:
  void Owe(std::size_t replies) { owed_ += replies; }

  // The bytes to write next (empty when nothing is owed).
  [[nodiscard]] std::span<const char> Next();
  void Sent(std::size_t bytes) { sent_ += bytes; }

  [[nodiscard]] bool Idle() const { return owed_ == 0 && sent_ == filled_; }
  // So much is owed that reading more would only make a client that does not read cost more:
  // the connection stops reading until the count comes down.
  [[nodiscard]] bool Backlogged() const { return owed_ > kBacklog; }

 private:
  static constexpr std::size_t kBatch = 16;  // replies in one write: a pipelined burst of 16 in one
  static constexpr std::uint64_t kBacklog = 1024;

  std::uint64_t owed_ = 0;  // replies not copied in yet
  std::size_t filled_ = 0;
  std::size_t sent_ = 0;
  std::array<char, kBatch * kReplySize> out_;
};

}  // namespace minimal
