#pragma once

#include <liburing.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/protocol/loop_storage.hpp"
#include "internal/http/transport/ring.hpp"

namespace http::testing {

// A ring for BasicUringSession without a kernel, which the test also uses as the client's
// end: what the client sends, how the receives split it and how much each send takes, the
// end and the reset, the linger's timer; and what the session sent, whether it shut its
// side and closed. Submissions are carried out by Turn, as the kernel would at the next
// io_uring_enter, and their completions go to their owners there.
class TestRing {
 public:
  static constexpr std::uint16_t kBufferGroup = 0;
  static std::uint64_t Tag(RingOwner& owner, unsigned operation) noexcept { return Ring::Tag(owner, operation); }

  io_uring_sqe* Submission(RingOwner& owner, unsigned operation) noexcept;
  io_uring_sqe* Submission() noexcept;
  void ShutSending(int) noexcept { shut = true; }
  std::string_view Received(int result, unsigned flags) const noexcept;
  void Recycle(unsigned flags) noexcept;

  // The client's side.
  void Send(std::string_view bytes) { input_.append(bytes); }
  void End() { ended_ = true; }
  void Reset() { reset_ = true; }
  // The linger's timer, if one is pending, expires.
  void Expire();

  // Carries out what was submitted and delivers what the client sent to an armed receive,
  // until nothing more happens; true when anything did.
  bool Turn();

  bool Receiving() const { return receive_.has_value(); }
  bool Sending() const { return !sends_.empty(); }
  std::size_t BuffersOut() const { return buffers_out_; }
  std::size_t Unreceived() const { return input_.size(); }

  std::size_t receive_size = kReadSize;                             // at most this a completion
  std::size_t send_size = std::numeric_limits<std::size_t>::max();  // at most this a send takes
  bool sends_wait = false;                                          // sends stay in flight until this is false again
  std::string written;                                              // everything the session sent
  bool shut = false;
  bool closed = false;

 private:
  struct Entry {
    RingOwner* owner;
    unsigned operation;
    std::shared_ptr<io_uring_sqe> sqe;  // apart: the struct's flexible member may end no other
  };
  void Carry(const Entry& entry);
  bool Deliver();
  static void Complete(const Entry& entry, int result, unsigned flags);
  // Ends `slot`'s operation with `result`: emptied first, as the owner may arm it again.
  static void Finish(std::optional<Entry>& slot, int result);

  std::deque<Entry> submitted_;  // not carried out yet; references stay valid as it grows
  std::deque<Entry> sends_;
  std::optional<Entry> receive_;
  std::optional<Entry> timer_;
  std::string input_;
  bool ended_ = false;
  bool reset_ = false;
  std::vector<std::string> buffers_ = std::vector<std::string>(4, std::string(kReadSize, '\0'));
  std::vector<bool> lent_ = std::vector<bool>(4, false);
  std::size_t buffers_out_ = 0;
};

}  // namespace http::testing
