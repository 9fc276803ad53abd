#pragma once

// The definitions of BasicUringSession, for each ring it is made for: Ring in
// uring_session.cpp, and the tests' own.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

#include "internal/http/api/buffer_reuse.hpp"
#include "internal/http/transport/linger.hpp"
#include "internal/http/transport/uring_session.hpp"

namespace http {
namespace uring_session_detail {

// The ring reads the time when the timer is submitted.
constexpr __kernel_timespec kLingerTimespec = KernelTime(kLingerTime);

}  // namespace uring_session_detail

template <class RingType>
BasicUringSession<RingType>::BasicUringSession(process::Descriptor socket, const Router& router, MemoryBudget& budget,
                                               EventLoop& loop, RingType& ring)
    : socket_(std::move(socket)),
      loop_(loop),
      ring_(ring),
      budget_(budget, loop),
      conversation_(router, loop.Storage()) {
  loop_.ConnectionOpened();
}

// Nothing of the session is in flight any more (in_flight_ kept it until then): socket_
// closes with it, and its number may go to the next connection at once.
template <class RingType>
BasicUringSession<RingType>::~BasicUringSession() {
  replies_.Count(budget_.Budget(), 0);
  loop_.ConnectionClosed();
}

template <class RingType>
void BasicUringSession<RingType>::Start() {
  // Each send is whole replies: they go at once.
  const int one = 1;
  ::setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  UpdateReceive();
}

template <class RingType>
bool BasicUringSession<RingType>::Cover() {
  return budget_.Cover(ReadBudget<BasicUringSession>::Needed(conversation_, Held()), *this);
}

template <class RingType>
void BasicUringSession<RingType>::Settle() {
  budget_.Settle(conversation_, Held());
  replies_.Count(budget_.Budget(), Unsent());
}

template <class RingType>
void BasicUringSession<RingType>::Hold() noexcept {
  if (operations_++ == 0) in_flight_ = this->shared_from_this();
}

template <class RingType>
void BasicUringSession<RingType>::Completed(unsigned operation, int result, unsigned flags) noexcept {
  // A completion of nothing in flight: counted, and left alone (the buffer it may carry goes back).
  const bool expected = operations_ != 0 && (operation != kReceive || receiving_) &&
                        (operation != kSend || send_active_) && (operation != kLinger || timer_pending_) &&
                        (operation != kBuffers || awaiting_buffers_) && operation <= kBuffers;
  if (!expected) {
    ring_.Recycle(flags);
    return ring_.Unexpected();
  }
  switch (operation) {
    case kReceive:
      if ((flags & IORING_CQE_F_MORE) == 0) {
        receiving_ = false;
        cancelling_ = false;
        starved_ = result == -ENOBUFS;
        --operations_;
      }
      if (result > 0) drained_ = (flags & IORING_CQE_F_SOCK_NONEMPTY) == 0;
      if (Misused(result)) ring_.Unexpected();
      OnReceived(result, flags);
      break;
    case kSend:
      send_active_ = false;
      --operations_;
      if (Misused(result)) ring_.Unexpected();
      OnSent(result);
      break;
    case kLinger:
      timer_pending_ = false;
      --operations_;
      if (result != -ETIME && result != -ECANCELED) ring_.Unexpected();
      Close();  // the time is up, or the close cancelled the timer
      break;
    case kCancel:
      --operations_;
      if (!CancelAnswered(result)) ring_.Unexpected();
      break;
    case kBuffers:
      awaiting_buffers_ = false;
      starved_ = false;
      --operations_;
      UpdateReceive(true);
      break;
    default: break;
  }
  // The last of the operations lets the session go, once this function is done with it.
  if (operations_ == 0) {
    [[maybe_unused]] const auto last = std::move(in_flight_);
  }
}

template <class RingType>
void BasicUringSession<RingType>::OnReceived(int result, unsigned flags) {
  const std::string_view bytes = ring_.Received(result, flags);
  if (!bytes.empty()) {
    // Once the conversation is done, what still comes is dropped, as while it lingers.
    if (lingering_ || (!conversation_.Deferred() && conversation_.Done())) {
      lingered_ += static_cast<std::uint32_t>(bytes.size());
      if (lingered_ >= kLingerBytes) Close();
    } else if (!closing_) {
      Absorb(bytes);
    }
    ring_.Recycle(flags);
  } else if (result == 0) {
    ended_ = true;
  } else if (result < 0 && result != -ENOBUFS && result != -ECANCELED) {
    failed_ = true;
  }
  if (closing_) return;
  if (lingering_) {
    if (ended_ || failed_) return Close();
    return UpdateReceive();
  }
  if (offloaded_) {
    Watch();
    return UpdateReceive();
  }
  if (failed_) return Close();
  Advance();  // which hands on the work a request just read deferred
}

template <class RingType>
void BasicUringSession<RingType>::Watch() {
  if (!offloaded_ || watch_over_ || gone_ || !(ended_ || failed_)) return;
  // The end of the client's side, or a reset: nobody waits for the reply any more.
  gone_ = true;
  offload_.Stop();
}

template <class RingType>
bool BasicUringSession<RingType>::Conversing() const {
  return !conversation_.Deferred() && !send_active_ && !budget_.Waiting() && !conversation_.Done() &&
         !conversation_.OutputFull() && !lost_;
}

template <class RingType>
void BasicUringSession<RingType>::Absorb(std::string_view bytes) {
  if (Conversing() && buffers_.input.size() == 0) return Converse(bytes);
  if (conversation_.Deferred()) watch_over_ = true;  // bytes of a next request end the watch
  if (lost_) return;
  drained_ = false;  // the client is ahead of its replies
  try {
    buffers_.input.commit(boost::asio::buffer_copy(buffers_.Prepare(bytes.size()), boost::asio::buffer(bytes)));
  } catch (...) {
    // Not while the work runs elsewhere, which may touch the conversation: afterwards.
    if (conversation_.Deferred()) {
      lost_ = true;
      return;
    }
    return Abandon();
  }
  unparsed_ = true;
  if (Conversing()) {
    unparsed_ = false;
    Converse({});
  }
}

template <class RingType>
void BasicUringSession<RingType>::Converse(std::string_view fresh) {
  if (!buffers_.Converse(conversation_, loop_.Storage(), fresh, UnsentReplies::Limit(budget_.Budget()))) {
    return Abandon();
  }
  Settle();
}

template <class RingType>
void BasicUringSession<RingType>::Abandon() {
  lost_ = false;
  unparsed_ = false;
  buffers_.Abandon(conversation_, loop_.Storage());
  Settle();
}

template <class RingType>
void BasicUringSession<RingType>::Advance() {
  for (;;) {
    if (closing_) return;
    if (conversation_.Deferred() && !offloaded_) Offload();
    if (send_active_) break;
    if (!buffers_.output.empty()) {
      StartSend();
      break;
    }
    if (conversation_.Deferred()) break;  // its reply comes back with OnWorkDone
    if (conversation_.Done()) return Linger();
    if (budget_.Waiting()) break;
    if (lost_) {
      Abandon();
      continue;
    }
    if (conversation_.OutputFull() || unparsed_) {
      // The requests held back behind the replies, or bytes that came meanwhile.
      unparsed_ = false;
      Converse({});
      if (!buffers_.output.empty() || conversation_.Deferred() || conversation_.Done()) continue;
    }
    if (ended_) {
      buffers_.InputEnded(conversation_, loop_.Storage());
      Settle();
      continue;
    }
    break;
  }
  UpdateReceive();
}

template <class RingType>
void BasicUringSession<RingType>::UpdateReceive(bool woken) {
  if (closing_) return;
  bool wanted = !ended_ && !failed_;
  if (wanted && !lingering_) {
    if (conversation_.Deferred()) {
      // The watch, until bytes of a next request come; the conversation is the work's meanwhile.
      wanted = !watch_over_;
    } else if (!conversation_.Done()) {
      // Input beyond one read that nobody can answer yet stays in the network.
      const bool busy = send_active_ || conversation_.OutputFull();
      wanted = !budget_.Waiting() && !lost_ && !(busy && buffers_.input.size() >= kReadSize);
      if (wanted && !Cover()) wanted = false;  // in line for memory: OnGranted goes on
    }
  }
  if (wanted && !receiving_) {
    if (woken || (!starved_ && !ring_.BuffersAwaited())) return ArmReceive();
    if (awaiting_buffers_) return;
    // Armed again at once it would find none again, and again: it waits for buffers to come
    // back, behind those that found none before it.
    if (ring_.AwaitBuffers(*this, kBuffers)) {
      awaiting_buffers_ = true;
      return Hold();
    }
    starved_ = false;
    return ArmReceive();
  }
  if ((!wanted || (multishot_ && !drained_)) && receiving_ && !cancelling_) {
    Cancel(kReceive);
    cancelling_ = true;
  }
}

// By the operation's own tag, never by the descriptor's number; and counted, so that the
// session (and its address, which the tag is) outlives the cancel.
template <class RingType>
void BasicUringSession<RingType>::Cancel(Operation operation) {
  io_uring_prep_cancel64(ring_.Submission(*this, kCancel), RingType::Tag(*this, operation), 0);
  Hold();
}

template <class RingType>
void BasicUringSession<RingType>::ArmReceive() {
  io_uring_sqe* const sqe = ring_.Submission(*this, kReceive);
  multishot_ = drained_ && buffers_.input.size() == 0;
  if (multishot_) {
    io_uring_prep_recv_multishot(sqe, socket_.get(), nullptr, 0, 0);
  } else {
    io_uring_prep_recv(sqe, socket_.get(), nullptr, 0, 0);  // a buffer's worth
  }
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = RingType::kBufferGroup;
  receiving_ = true;
  Hold();
}

template <class RingType>
void BasicUringSession<RingType>::StartSend() {
  sending_.swap(buffers_.output);
  body_in_send_ = !conversation_.PendingBody().empty();
  sent_ = 0;
  SendRest();
}

// The replies, then the pending body and its tail from where they were built: each piece
// is a send of its own, told that more follows so that the pieces share segments.
template <class RingType>
void BasicUringSession<RingType>::SendRest() {
  const std::string_view body = body_in_send_ ? conversation_.PendingBody() : std::string_view();
  const std::string_view tail = body_in_send_ ? conversation_.PendingTail() : std::string_view();
  const std::array<std::string_view, 3> pieces{sending_, body, tail};
  std::size_t skip = sent_;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (skip >= pieces[i].size()) {
      skip -= pieces[i].size();
      continue;
    }
    const bool more = i + 1 < pieces.size() && !pieces[i + 1].empty();
    io_uring_prep_send(ring_.Submission(*this, kSend), socket_.get(), pieces[i].data() + skip, pieces[i].size() - skip,
                       MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    send_active_ = true;
    Hold();
    return;
  }
}

template <class RingType>
void BasicUringSession<RingType>::OnSent(int result) {
  if (closing_) return;
  if (result < 0) return Close();
  sent_ += static_cast<std::size_t>(result);
  const std::size_t total =
      sending_.size() + (body_in_send_ ? conversation_.PendingBody().size() + conversation_.PendingTail().size() : 0);
  if (sent_ < total) return SendRest();
  sent_ = 0;
  HandOver(sending_, loop_.Storage().output, kLoopKeptCapacity);
  if (body_in_send_) {
    body_in_send_ = false;
    conversation_.BodySent();
  }
  replies_.Count(budget_.Budget(), Unsent());
  Advance();
}

template <class RingType>
void BasicUringSession<RingType>::Offload() {
  offloaded_ = true;
  // Bytes of a next request already in the input end the watch before it begins: armed, it
  // would only take more of them.
  watch_over_ = buffers_.input.size() != 0;
  // The way back is made here, on the loop, so that the job never holds the last reference
  // to the session: it ends where it runs, on the loop.
  if (offload_.Start(loop_, conversation_, [self = this->shared_from_this()] { self->OnWorkDone(); })) return Watch();
  offload_.RunHere(conversation_);
  offloaded_ = false;
  buffers_.Resume(conversation_, loop_.Storage());
  Settle();
}

template <class RingType>
void BasicUringSession<RingType>::OnWorkDone() {
  offloaded_ = false;
  offload_.Finished();
  if (closing_) return;
  if (gone_) return Close();  // nobody to answer
  buffers_.Resume(conversation_, loop_.Storage());
  Settle();
  if (failed_) return Close();
  Advance();
}

template <class RingType>
void BasicUringSession<RingType>::OnGranted() {
  budget_.TakeGranted();
  Advance();
}

template <class RingType>
void BasicUringSession<RingType>::Linger() {
  if (lingering_) return;
  buffers_.DropInput();
  Settle();
  lingering_ = true;
  if (ended_ || failed_) return Close();  // nothing more can come
  // Directly: the ring could carry a shutdown out after the socket closed and its number
  // went to another connection, and shut that one's side instead.
  ::shutdown(socket_.get(), SHUT_WR);
  io_uring_prep_timeout(ring_.Submission(*this, kLinger),
                        const_cast<__kernel_timespec*>(&uring_session_detail::kLingerTimespec), 0, 0);
  timer_pending_ = true;
  Hold();
  UpdateReceive();
}

template <class RingType>
void BasicUringSession<RingType>::Close() noexcept {
  if (closing_) return;
  closing_ = true;
  offload_.Stop();
  if (receiving_ && !cancelling_) Cancel(kReceive);
  if (send_active_) Cancel(kSend);
  if (timer_pending_) Cancel(kLinger);
}

template <class RingType>
std::size_t BasicUringSession<RingType>::OwnedCapacity() const {
  return buffers_.input.capacity() + HeapCapacity(buffers_.output) + HeapCapacity(sending_) +
         conversation_.OwnedCapacity();
}

}  // namespace http
