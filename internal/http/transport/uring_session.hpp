#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/http/protocol/conversation.hpp"
#include "internal/http/routing/router.hpp"
#include "internal/http/transport/connection_buffers.hpp"
#include "internal/http/transport/event_loop.hpp"
#include "internal/http/transport/memory_budget.hpp"
#include "internal/http/transport/offload.hpp"
#include "internal/http/transport/read_budget.hpp"
#include "internal/http/transport/ring.hpp"
#include "internal/process/descriptor.hpp"

namespace http {

// One accepted connection on the io_uring transport, driven by completions: a multishot
// receive into the loop's shared buffers brings the client's bytes, the Conversation answers
// them, and its replies go as one send submission at a time. It keeps the promises of
// Session (session.hpp), in completion terms:
//
//   - A receive completion's bytes are answered from the loop's buffer, which goes back to
//     the ring at once; only the start of an unfinished request is copied to the
//     connection's own input. An idle connection holds no buffer.
//   - While a send is in flight, or a handler's work runs elsewhere, or replies wait beyond
//     kUnsentReplyLimit, nothing is parsed: bytes that come meanwhile wait in the input, in
//     order, and past one read's worth the receive is cancelled, and armed again once the
//     input is answered. The memory budget is covered before each receive is armed and
//     after each completion; a connection that has to wait for it cancels its receive.
//     (Bytes already on their way when a receive is cancelled are kept: at most what the
//     loop's buffers held in one turn.)
//   - While deferred work runs, the receive is its watch: a 0-byte completion (the end of
//     the client's side) or an error stops the work; bytes of a next request end the watch.
//   - Once the conversation is done and its replies sent, the sending side is shut, and
//     what the client still sends is dropped for at most kLingerTime and kLingerBytes.
//
//   - A receive is multishot, going on after each completion, only while the client waits
//     for its replies: once the socket holds more than a receive took, or the input holds
//     bytes nobody can answer yet, each receive takes one buffer, and is armed only when
//     more can be kept, as a read on epoll would. (A multishot receive takes all the bytes
//     there are, in as many buffers as the ring has free, before its first completion.)
//   - A receive that found no buffer free waits, through the ring, for buffers to come back
//     before it is armed again; while receives wait so, one that is to be armed joins them.
//
// The session lives while an operation of its own is in flight (or while the memory budget,
// the job queue or the mailbox holds it). Every submission is one of its operations, counted
// until its last completion, cancels included, and the socket is closed (directly, as is the
// shutdown of the linger) only when the session ends, so that nothing on the ring acts on
// its descriptor number once that number may name another connection, or reaches a session
// made later at the same address.
//
// The ring is the loop's Ring in the service (UringSession), a scripted one in tests. It
// offers, as Ring does: Submission(owner, operation) -> io_uring_sqe*; Tag(owner,
// operation); Received(result, flags) and Recycle(flags); AwaitBuffers(owner, operation) and
// BuffersAwaited(); Unexpected(); kBufferGroup.
template <class RingType>
class BasicUringSession final : public std::enable_shared_from_this<BasicUringSession<RingType>>, private RingOwner {
 public:
  // `socket` is an accepted TCP socket; `loop` and the session run on `ring`'s thread.
  BasicUringSession(process::Descriptor socket, const Router& router, MemoryBudget& budget, EventLoop& loop,
                    RingType& ring);
  ~BasicUringSession();
  BasicUringSession(const BasicUringSession&) = delete;
  BasicUringSession& operator=(const BasicUringSession&) = delete;

  // Starts serving. On the loop's thread.
  void Start();

  // The memory of the buffers the connection holds of its own, used or not.
  std::size_t OwnedCapacity() const;

 private:
  friend class ReadBudget<BasicUringSession>;
  enum Operation : unsigned { kReceive, kSend, kLinger, kCancel, kBuffers };

  void Completed(unsigned operation, int result, unsigned flags) noexcept override;
  void OnReceived(int result, unsigned flags);
  void OnSent(int result);
  void OnGranted();
  void OnWorkDone();

  // Bytes of a receive completion: answered, kept, or (lingering) dropped.
  void Absorb(std::string_view bytes);
  void Converse(std::string_view fresh);
  // Whether the conversation may take input now.
  bool Conversing() const;
  // Does all that can be done now: hand deferred work on, send, answer what was held back,
  // end, or linger; then arms or cancels the receive as the state asks.
  void Advance();
  // `woken`: buffers came back for it, and it is first in line.
  void UpdateReceive(bool woken = false);
  void ArmReceive();
  // Cancels `operation` by its tag: the cancel is an operation of its own.
  void Cancel(Operation operation);
  void StartSend();
  void SendRest();
  void Offload();
  // During deferred work: the client's end or an error stops it.
  void Watch();
  void Abandon();
  void Linger();
  // Cancels what is in flight; the session ends once all of it has completed.
  void Close() noexcept;
  void Hold() noexcept;

  std::size_t Held() const { return buffers_.input.size() + conversation_.HeldBytes(); }
  // The replies it holds unsent: in flight, framed, and the pending body and its tail.
  std::size_t Unsent() const {
    return sending_.size() + buffers_.output.size() + conversation_.PendingBody().size() +
           conversation_.PendingTail().size();
  }
  bool Cover();
  // Gives back what is no longer needed, and counts the replies held unsent.
  void Settle();

  process::Descriptor socket_;
  EventLoop& loop_;
  RingType& ring_;
  ReadBudget<BasicUringSession> budget_;
  ConnectionBuffers buffers_;
  std::string sending_;   // the replies in flight: the kernel reads them until the send completes
  std::size_t sent_ = 0;  // of sending_, then the pending body and its tail
  Conversation conversation_;
  OffloadedWork offload_;
  std::shared_ptr<BasicUringSession> in_flight_;  // the session itself, while operations_ != 0
  std::uint32_t lingered_ = 0;                    // never far past kLingerBytes: the close comes at it
  UnsentReplies replies_;
  std::uint16_t operations_ = 0;  // in flight: the receive, the send, the linger's timer, cancels
  // The state in bits, all of them the loop thread's alone: an idle connection costs this
  // object and little else.
  bool receiving_ : 1 = false;   // the receive is armed, until its last completion
  bool multishot_ : 1 = false;   // that receive goes on after a completion
  bool drained_ : 1 = false;     // the last receive left nothing in the socket, nor unanswered
  bool cancelling_ : 1 = false;  // of the receive
  bool starved_ : 1 = false;     // the last receive found no buffer
  bool awaiting_buffers_ : 1 = false;
  bool send_active_ : 1 = false;
  bool body_in_send_ : 1 = false;  // the send carries the conversation's pending body
  bool unparsed_ : 1 = false;      // the input holds bytes the conversation has not seen
  bool lost_ : 1 = false;          // bytes could not be kept while the conversation was busy
  bool ended_ : 1 = false;         // the client's side ended
  bool failed_ : 1 = false;        // the connection failed (a reset)
  bool offloaded_ : 1 = false;
  bool watch_over_ : 1 = false;  // bytes came while the work ran
  bool gone_ : 1 = false;        // the client went while the work ran
  bool lingering_ : 1 = false;
  bool timer_pending_ : 1 = false;
  bool closing_ : 1 = false;
};

using UringSession = BasicUringSession<Ring>;
extern template class BasicUringSession<Ring>;

}  // namespace http
