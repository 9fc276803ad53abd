#include "tests/http/test_ring.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace http::testing {

io_uring_sqe* TestRing::Submission(RingOwner& owner, unsigned operation) noexcept {
  const Entry& entry = submitted_.emplace_back(Entry{&owner, operation, std::make_shared<io_uring_sqe>()});
  io_uring_sqe_set_data64(entry.sqe.get(), Tag(owner, operation));
  return entry.sqe.get();
}

io_uring_sqe* TestRing::Submission() noexcept {
  return submitted_.emplace_back(Entry{nullptr, 0, std::make_shared<io_uring_sqe>()}).sqe.get();
}

std::string_view TestRing::Received(int result, unsigned flags) const noexcept {
  if (result <= 0 || (flags & IORING_CQE_F_BUFFER) == 0) return {};
  return {buffers_[flags >> IORING_CQE_BUFFER_SHIFT].data(), static_cast<std::size_t>(result)};
}

void TestRing::Recycle(unsigned flags) noexcept {
  if ((flags & IORING_CQE_F_BUFFER) == 0) return;
  lent_[flags >> IORING_CQE_BUFFER_SHIFT] = false;
  --buffers_out_;
}

void TestRing::Expire() {
  if (timer_) Finish(timer_, -ETIME);
}

bool TestRing::Turn() {
  bool any = false;
  for (;;) {
    bool progress = false;
    while (!submitted_.empty()) {
      const Entry entry = submitted_.front();
      submitted_.pop_front();
      Carry(entry);
      progress = true;
    }
    if (!sends_wait && !sends_.empty()) {
      const Entry send = sends_.front();
      sends_.pop_front();
      const std::string_view bytes(reinterpret_cast<const char*>(send.sqe->addr), send.sqe->len);
      if (reset_) {
        Complete(send, -ECONNRESET, 0);
      } else {
        const std::size_t size = std::min(bytes.size(), send_size);
        written.append(bytes.substr(0, size));
        Complete(send, static_cast<int>(size), 0);
      }
      progress = true;
    }
    progress = Deliver() || progress;
    if (!progress) return any;
    any = true;
  }
}

void TestRing::Carry(const Entry& entry) {
  const io_uring_sqe& sqe = *entry.sqe;
  switch (sqe.opcode) {
    case IORING_OP_RECV: receive_ = entry; break;
    case IORING_OP_SEND: sends_.push_back(entry); break;
    case IORING_OP_ASYNC_CANCEL:
      if (sqe.cancel_flags & IORING_ASYNC_CANCEL_FD) {
        // Everything on the connection's socket.
        while (!sends_.empty()) {
          const Entry send = sends_.front();
          sends_.pop_front();
          Complete(send, -ECANCELED, 0);
        }
        if (receive_) Finish(receive_, -ECANCELED);
      } else if (receive_ && receive_->sqe->user_data == sqe.addr) {
        Finish(receive_, -ECANCELED);
      }
      break;
    case IORING_OP_TIMEOUT: timer_ = entry; break;
    case IORING_OP_TIMEOUT_REMOVE:
      if (timer_ && timer_->sqe->user_data == sqe.addr) Finish(timer_, -ECANCELED);
      break;
    case IORING_OP_CLOSE:
      closed = true;
      ::close(sqe.fd);
      break;
    default: break;
  }
}

// What the kernel posts for an armed multishot receive: the client's bytes in a free
// buffer, the end (0, and the receive is over), a reset, or ENOBUFS when no buffer is free.
bool TestRing::Deliver() {
  if (!receive_) return false;
  if (reset_) {
    Finish(receive_, -ECONNRESET);
    return true;
  }
  if (!input_.empty()) {
    const auto free = std::find(lent_.begin(), lent_.end(), false);
    if (free == lent_.end()) {
      Finish(receive_, -ENOBUFS);
      return true;
    }
    const auto id = static_cast<unsigned>(free - lent_.begin());
    const std::size_t size = std::min({input_.size(), receive_size, kReadSize});
    std::memcpy(buffers_[id].data(), input_.data(), size);
    input_.erase(0, size);
    *free = true;
    ++buffers_out_;
    Complete(*receive_, static_cast<int>(size),
             IORING_CQE_F_MORE | IORING_CQE_F_BUFFER | (id << IORING_CQE_BUFFER_SHIFT));
    return true;
  }
  if (ended_) {
    Finish(receive_, 0);
    return true;
  }
  return false;
}

void TestRing::Complete(const Entry& entry, int result, unsigned flags) {
  if (entry.owner != nullptr) entry.owner->Completed(entry.operation, result, flags);
}

void TestRing::Finish(std::optional<Entry>& slot, int result) {
  const Entry entry = *std::exchange(slot, std::nullopt);
  Complete(entry, result, 0);
}

}  // namespace http::testing
