#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/http/reply.hpp"
#include "internal/http/request_parser.hpp"
#include "internal/http/response_writer.hpp"
#include "internal/http/router.hpp"

namespace http {

// Replies waiting to be sent beyond this many bytes stop the parsing of further pipelined
// requests until they are sent, so that a client that sends and never reads makes the
// connection hold about this much, plus one reply, whatever the depth of its pipeline.
inline constexpr std::size_t kUnsentReplyLimit = 1 << 20;

// The HTTP side of one connection, free of sockets: request bytes in, replies out, in
// order. Its buffers are kept from request to request, small: what a large request or reply
// grew is given back once it is answered.
class Conversation {
 public:
  explicit Conversation(const Router& router) : router_(router) {}

  // Parses the requests at the start of `input` and appends, in order, the reply to each
  // complete one to `output` (and "100 Continue" where a body is awaited). Returns how many
  // bytes of `input` it used; the rest begins a request still incomplete, or, when
  // OutputFull(), requests held back until `output` has been sent.
  std::size_t Receive(std::string_view input, std::string& output) noexcept;
  // The client will send nothing more: a request whose body it cut short is still answered.
  void InputEnded(std::string& output) noexcept;
  // Memory for the request in progress ran out outside the conversation (the connection's
  // read buffer): that request fails as a throw below Receive would fail it.
  void Abandon(std::string& output) noexcept;
  // No more requests are read: the connection closes once `output` is written.
  bool Done() const { return done_; }
  // The last Receive stopped at kUnsentReplyLimit: call it again with the unused input once
  // `output` has been sent, before reading more.
  bool OutputFull() const { return output_full_; }
  // The bytes the request in progress holds: its head and its body so far; 0 between
  // requests.
  std::size_t HeldBytes() const { return parser_ ? text_.arena.size() + text_.body.size() : 0; }
  // The most that the request in progress, or the next one, may come to hold, here and in
  // the input not yet used, as far as its head tells: the head's bound while the head is
  // incomplete, then the head and the bound on its body.
  std::size_t MostHeld() const;

 private:
  std::size_t Parse(std::string_view input, std::string& output);
  void Answer(BodyEnd end, std::string& output);
  void Refuse(int status, std::string_view message, std::string& output);
  void Send(const Reply& reply, std::string& output);
  void Fail(std::string& output) noexcept;

  const Router& router_;
  RequestText text_;
  ResponseWriter writer_;
  std::optional<RequestParser> parser_;  // a Beast parser cannot be reset: one per request
  std::size_t sent_ = 0;                 // bytes of `output` that hold whole replies
  bool continue_sent_ = false;           // "100 Continue" already went out for this request
  bool output_full_ = false;
  bool done_ = false;
};

}  // namespace http
