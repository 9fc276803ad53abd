#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/http/api/reply.hpp"
#include "internal/http/api/response_writer.hpp"
#include "internal/http/protocol/loop_storage.hpp"
#include "internal/http/protocol/request_parser.hpp"
#include "internal/http/routing/router.hpp"

namespace http {

// Replies waiting to be sent beyond this many bytes stop the parsing of further pipelined
// requests until they are sent, so that a client that sends and never reads makes the
// connection hold about this much, plus one reply, whatever the depth of its pipeline. (The
// transport lowers it for all connections while together they hold too much.)
inline constexpr std::size_t kUnsentReplyLimit = 1 << 20;

// A reply body of at least this many bytes is sent from the buffer its handler built it in
// rather than copied behind its head.
inline constexpr std::size_t kSentInPlaceFrom = 64 << 10;

// The HTTP side of one connection, free of sockets: request bytes in, replies out, in
// order. It holds no buffer between requests: it borrows its event loop's while it answers
// and keeps them only while a request is unfinished; and a large reply body stays where the
// handler built it, as PendingBody, to be sent right after `output`.
class Conversation {
 public:
  Conversation(const Router& router, LoopStorage& loop) : router_(router), loop_(loop) {}

  // Parses the requests at the start of `input` and appends, in order, the reply to each
  // complete one to `output` (and "100 Continue" where a body is awaited), until `output`
  // holds `reply_limit` bytes (1: one reply). Returns how many bytes of `input` it used; the
  // rest begins a request still incomplete, or, when OutputFull(), requests held back until
  // `output` has been sent.
  std::size_t Receive(std::string_view input, std::string& output,
                      std::size_t reply_limit = kUnsentReplyLimit) noexcept;
  // The client will send nothing more: a request whose body it cut short is still answered.
  void InputEnded(std::string& output) noexcept;
  // Memory for the request in progress ran out outside the conversation (the connection's
  // read buffer): that request fails as a throw below Receive would fail it.
  void Abandon(std::string& output) noexcept;
  // No more requests are read: the connection closes once `output` is written.
  bool Done() const { return done_; }
  // The last Receive stopped at its reply limit: call it again with the unused input once
  // `output` has been sent, before reading more.
  bool OutputFull() const { return output_full_; }
  // The bytes the request in progress holds: its head and its body so far; 0 between
  // requests.
  std::size_t HeldBytes() const { return InRequest() ? state_->text.arena.size() + state_->text.body.size() : 0; }
  // The most that the request in progress, or the next one, may come to hold, here and in
  // the input not yet used, as far as its head tells: the head's bound while the head is
  // incomplete, then the head and the bound on its body.
  std::size_t MostHeld() const;
  // The memory of the conversation's own buffers, used or not: none between requests.
  std::size_t OwnedCapacity() const;

  // The last request's handler deferred the rest of its reply (ResponseWriter::Defer): no
  // further request is parsed until RunDeferred has run, on any thread, and then Resume on
  // the conversation's own, which appends the reply to `output`. Meanwhile nothing but
  // RunDeferred may touch the conversation from another thread.
  bool Deferred() const { return deferral_ != nullptr; }
  void RunDeferred(std::stop_token stop) noexcept;
  // As Receive, for the deferred request: afterwards OutputFull() holds, so that the input
  // behind it is parsed once `output` has been sent.
  void Resume(std::string& output) noexcept;

  // The body of the last reply in `output` and what follows it on the wire, to be sent
  // right after `output`; empty when there is none. No further request is parsed until
  // BodySent (OutputFull tells).
  std::string_view PendingBody() const { return pending_body_; }
  std::string_view PendingTail() const { return pending_tail_; }
  void BodySent();

 private:
  bool InRequest() const { return state_ && state_->parser; }
  ResponseWriter& Writer() { return loop_.writer; }
  // Between requests, the request state is the loop's while the conversation answers.
  void Borrow();
  void GiveBack();
  std::size_t Parse(std::string_view input, std::string& output, std::size_t reply_limit);
  void Answer(BodyEnd end, std::string& output);
  void Refuse(int status, std::string_view message, std::string& output);
  void Defer(BodyEnd end);
  // Frames the reply `writer` finished and readies the conversation for the next request.
  void Send(ResponseWriter& writer, const Reply& reply, std::string& output);
  void Fail(std::string& output) noexcept;

  const Router& router_;
  LoopStorage& loop_;
  // Held only while answering or while a request is unfinished.
  std::unique_ptr<RequestState> state_;
  // A request whose handler deferred its work: the writer is its own from then on, not the
  // loop's, which other connections use meanwhile.
  struct Deferral {
    ResponseWriter writer;
    DeferredWork work;
    BodyEnd end;
    bool failed = false;  // the work threw
  };
  std::unique_ptr<Deferral> deferral_;
  std::string pending_body_;
  std::string_view pending_tail_;
  std::size_t sent_ = 0;        // bytes of `output` that hold whole replies
  bool continue_sent_ = false;  // "100 Continue" already went out for this request
  bool output_full_ = false;
  bool done_ = false;
};

}  // namespace http
