#include "internal/http/protocol/conversation.hpp"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <exception>

#include "internal/http/api/buffer_reuse.hpp"
#include "internal/http/api/error_reply.hpp"
#include "internal/http/protocol/reply_framer.hpp"

namespace http {

// The boundary between the connection and everything it calls: parsing, the router and the
// handler. Whatever is thrown below (memory that could not be had, a handler's fault)
// fails the request being served alone; the process and the other connections go on.
std::size_t Conversation::Receive(std::string_view input, std::string& output, std::size_t reply_limit) noexcept {
  sent_ = output.size();
  output_full_ = false;
  std::size_t used = input.size();
  try {
    Borrow();
    used = Parse(input, output, reply_limit);
  } catch (...) {
    Fail(output);
  }
  GiveBack();
  return used;
}

void Conversation::InputEnded(std::string& output) noexcept {
  sent_ = output.size();
  try {
    if (!done_ && InRequest() && state_->parser->is_header_done()) Answer(BodyEnd::kBroken, output);
  } catch (...) {
    Fail(output);
  }
  done_ = true;
  // A head the end cut short is never answered: what it holds goes back now, not when the
  // connection ends after its linger.
  if (InRequest() && !deferral_) {
    state_->parser.reset();
    state_->text.Clear(kLoopKeptCapacity);
  }
  GiveBack();
}

void Conversation::Abandon(std::string& output) noexcept {
  sent_ = output.size();
  output_full_ = false;
  if (InRequest()) {
    Fail(output);
  } else {
    done_ = true;  // no request began: there is nobody to answer
  }
  GiveBack();
}

void Conversation::RunDeferred(std::stop_token stop) noexcept {
  try {
    deferral_->work(deferral_->writer, state_->parser->View(deferral_->end), std::move(stop));
  } catch (...) {
    deferral_->failed = true;
  }
}

void Conversation::Resume(std::string& output) noexcept {
  sent_ = output.size();
  const std::unique_ptr<Deferral> deferral = std::move(deferral_);
  try {
    if (deferral->failed) {
      Fail(output);  // as a throw in the handler fails
    } else {
      const RequestParser& parser = *state_->parser;
      const ReplyTo to{parser.Version(), parser.IsHead(), parser.keep_alive(), deferral->end};
      Send(deferral->writer, deferral->writer.Finish(to), output);
    }
  } catch (...) {
    Fail(output);
  }
  output_full_ = true;
  GiveBack();
}

void Conversation::Borrow() {
  if (state_) return;
  state_ = loop_.request ? std::move(loop_.request) : std::make_unique<RequestState>();
}

void Conversation::GiveBack() {
  if (!state_ || state_->parser) return;
  if (!loop_.request) loop_.request = std::move(state_);
  state_.reset();
}

std::size_t Conversation::OwnedCapacity() const {
  const std::size_t request =
      state_ ? sizeof(RequestState) + HeapCapacity(state_->text.arena) + HeapCapacity(state_->text.body) : 0;
  return request + HeapCapacity(pending_body_);
}

void Conversation::BodySent() {
  Writer().ReuseBody(pending_body_, kLoopKeptCapacity);
  pending_tail_ = {};
}

// The failed request's reply, or what of it was framed, gives way to the one error reply,
// and the connection closes. What the request held is given back first, so that the error
// reply has memory to use.
void Conversation::Fail(std::string& output) noexcept {
  output.resize(sent_);
  const RequestParser* parser = InRequest() ? &*state_->parser : nullptr;
  const unsigned version = parser != nullptr && parser->Version() == 10 ? 10 : 11;
  const bool head = parser != nullptr && parser->IsHead();
  if (state_) {
    state_->parser.reset();
    state_->text = RequestText();
  }
  ResponseWriter& writer = Writer();
  writer = ResponseWriter();
  done_ = true;
  try {
    ErrorReply(writer, "Internal Server Error", 500);
    writer.CloseAfter(CloseReason::kFailed);
    FrameReply(writer.Finish(ReplyTo{version, head}), output);
  } catch (...) {
    output.resize(sent_);  // not even that fits: the close says it
  }
  writer = ResponseWriter();
}

std::size_t Conversation::MostHeld() const {
  if (!InRequest() || !state_->parser->is_header_done()) return kHeaderLimit;
  const RequestParser* parser = &*state_->parser;
  std::size_t body = 0;
  if (parser->chunked()) {
    body = kBodyLimit + kHeaderLimit;  // the chunk lines and trailers wait in the input up to the head's bound
  } else if (const auto length = parser->content_length()) {
    body = static_cast<std::size_t>(std::min<std::uint64_t>(*length, kBodyLimit));
  }
  return state_->text.arena.size() + body;
}

std::size_t Conversation::Parse(std::string_view input, std::string& output, std::size_t reply_limit) {
  std::optional<RequestParser>& parser = state_->parser;
  RequestText& text = state_->text;
  std::size_t used = 0;
  while (!done_ && !deferral_ && used < input.size()) {
    if (!parser) {
      if (output.size() >= std::max<std::size_t>(reply_limit, 1) || !pending_body_.empty()) {
        output_full_ = true;
        break;
      }
      // Empty lines before a request line are dropped (RFC 9112 section 2.2): some clients
      // send a CRLF after a body. Between requests, so that a connection waiting after them
      // holds no request state.
      while (input.substr(used).starts_with("\r\n")) used += 2;
      if (used == input.size() || input.substr(used) == "\r") break;
      parser.emplace(text);
      continue_sent_ = false;
    }
    boost::beast::error_code ec;
    used += parser->Put(input.substr(used), ec);
    if (ec == boost::beast::http::error::need_more) {
      // Beast keeps a chunk line or the trailers unused until their end arrives, with no
      // bound of its own: beyond the head's bound the body is broken.
      if (parser->is_header_done() && input.size() - used > kHeaderLimit) Answer(BodyEnd::kBroken, output);
      break;
    }
    if (parser->HeadFailed()) {
      if (ec == boost::beast::http::error::header_limit) {
        Refuse(431, "Request Header Fields Too Large", output);
      } else {
        Refuse(400, "Bad Request", output);
      }
      break;
    }
    if (ec) {
      Answer(parser->BodyCut() ? BodyEnd::kCut : BodyEnd::kBroken, output);
      break;
    }
    if (parser->is_done()) Answer(BodyEnd::kComplete, output);
  }
  // A client that asked waits for the go-ahead before it sends the body; one whose body
  // came along with the head is answered without it.
  if (!done_ && parser && parser->is_header_done() && !parser->is_done() && !continue_sent_ &&
      parser->ExpectsContinue() && parser->Version() >= 11) {
    AppendContinue(output);
    sent_ = output.size();
    continue_sent_ = true;
  }
  return used;
}

void Conversation::Answer(BodyEnd end, std::string& output) {
  const RequestParser& parser = *state_->parser;
  ResponseWriter& writer = Writer();
  writer.Reset(kLoopKeptCapacity);
  if (!parser.FramingTrusted()) writer.CloseAfter(CloseReason::kBodyUnread);
  router_.Serve(writer, parser.View(end));
  if (writer.Deferred()) return Defer(end);
  Send(writer, writer.Finish(ReplyTo{parser.Version(), parser.IsHead(), parser.keep_alive(), end}), output);
}

// The request keeps its state (its parser is still set, so nothing gives it back) and takes
// the writer along; the loop's gets a fresh one.
void Conversation::Defer(BodyEnd end) {
  ResponseWriter& writer = Writer();
  DeferredWork work = writer.TakeDeferred();
  deferral_ = std::make_unique<Deferral>(Deferral{std::move(writer), std::move(work), end});
  writer = ResponseWriter();
}

void Conversation::Refuse(int status, std::string_view message, std::string& output) {
  const RequestParser& parser = *state_->parser;
  ResponseWriter& writer = Writer();
  writer.Reset(kLoopKeptCapacity);
  ErrorReply(writer, message, status);
  writer.CloseAfter(CloseReason::kRefused);
  // A head refused before its version is known is answered as HTTP/1.1.
  const unsigned version = parser.Version() == 0 ? 11 : parser.Version();
  Send(writer, writer.Finish(ReplyTo{version, parser.IsHead()}), output);
}

void Conversation::Send(ResponseWriter& writer, const Reply& reply, std::string& output) {
  std::optional<RequestParser>& parser = state_->parser;
  RequestText& text = state_->text;
  if (!reply.head && reply.body.size() >= kSentInPlaceFrom) {
    FrameHead(reply, output);
    pending_tail_ = FrameTail(reply);
    pending_body_ = writer.TakeBody();
  } else {
    FrameReply(reply, output);
  }
  sent_ = output.size();
  if (!reply.keep_alive()) done_ = true;
  parser.reset();
  // The reply is in `output` now: what this request and its reply grew goes back at once,
  // not when the next request comes, which may be never.
  writer.Reset(kLoopKeptCapacity);
  text.Clear(kLoopKeptCapacity);
}

}  // namespace http
