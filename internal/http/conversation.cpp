#include "internal/http/conversation.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <exception>

#include "internal/http/buffer_reuse.hpp"
#include "internal/http/error_reply.hpp"
#include "internal/http/reply_framer.hpp"

namespace http {

// The boundary between the connection and everything it calls: parsing, the router and the
// handler. Whatever is thrown below (memory that could not be had, a handler's fault)
// fails the request being served alone; the process and the other connections go on.
std::size_t Conversation::Receive(std::string_view input, std::string& output) noexcept {
  sent_ = output.size();
  output_full_ = false;
  Borrow();
  std::size_t used = input.size();
  try {
    used = Parse(input, output);
  } catch (...) {
    Fail(output);
  }
  GiveBack();
  return used;
}

void Conversation::InputEnded(std::string& output) noexcept {
  sent_ = output.size();
  try {
    if (!done_ && parser_ && parser_->is_header_done()) Answer(BodyEnd::kBroken, output);
  } catch (...) {
    Fail(output);
  }
  done_ = true;
  GiveBack();
}

void Conversation::Abandon(std::string& output) noexcept {
  sent_ = output.size();
  output_full_ = false;
  if (parser_) {
    Fail(output);
  } else {
    done_ = true;  // no request began: there is nobody to answer
  }
  GiveBack();
}

void Conversation::Borrow() {
  if (loop_ == nullptr || parser_) return;
  text_.arena.swap(loop_->text.arena);
  text_.body.swap(loop_->text.body);
}

void Conversation::GiveBack() {
  if (loop_ == nullptr || parser_) return;
  ReturnToLoop(text_.arena, loop_->text.arena);
  ReturnToLoop(text_.body, loop_->text.body);
}

std::size_t Conversation::OwnedCapacity() const {
  return HeapCapacity(text_.arena) + HeapCapacity(text_.body) + HeapCapacity(pending_body_);
}

void Conversation::BodySent() {
  Writer().ReuseBody(pending_body_, Kept());
  pending_tail_ = {};
}

// The failed request's reply, or what of it was framed, gives way to the one error reply,
// and the connection closes. What the request held is given back first, so that the error
// reply has memory to use.
void Conversation::Fail(std::string& output) noexcept {
  output.resize(sent_);
  const unsigned version = parser_ && parser_->Version() == 10 ? 10 : 11;
  const bool head = parser_ && parser_->IsHead();
  parser_.reset();
  text_ = RequestText();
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
  if (!parser_ || !parser_->is_header_done()) return kHeaderLimit;
  std::size_t body = 0;
  if (parser_->chunked()) {
    body = kBodyLimit + kHeaderLimit;  // the chunk lines and trailers wait in the input up to the head's bound
  } else if (const auto length = parser_->content_length()) {
    body = static_cast<std::size_t>(std::min<std::uint64_t>(*length, kBodyLimit));
  }
  return text_.arena.size() + body;
}

std::size_t Conversation::Parse(std::string_view input, std::string& output) {
  std::size_t used = 0;
  while (!done_ && used < input.size()) {
    if (!parser_) {
      if (output.size() >= kUnsentReplyLimit || !pending_body_.empty()) {
        output_full_ = true;
        break;
      }
      parser_.emplace(text_);
      continue_sent_ = false;
    }
    boost::beast::error_code ec;
    used += parser_->put(boost::asio::buffer(input.data() + used, input.size() - used), ec);
    if (ec == boost::beast::http::error::need_more) {
      // Beast keeps a chunk line or the trailers unused until their end arrives, with no
      // bound of its own: beyond the head's bound the body is broken.
      if (parser_->is_header_done() && input.size() - used > kHeaderLimit) Answer(BodyEnd::kBroken, output);
      break;
    }
    if (parser_->HeadFailed()) {
      if (ec == boost::beast::http::error::header_limit) {
        Refuse(431, "Request Header Fields Too Large", output);
      } else {
        Refuse(400, "Bad Request", output);
      }
      break;
    }
    if (ec) {
      Answer(parser_->BodyCut() ? BodyEnd::kCut : BodyEnd::kBroken, output);
      break;
    }
    if (parser_->is_done()) Answer(BodyEnd::kComplete, output);
  }
  // A client that asked waits for the go-ahead before it sends the body; one whose body
  // came along with the head is answered without it.
  if (!done_ && parser_ && parser_->is_header_done() && !parser_->is_done() && !continue_sent_ &&
      parser_->ExpectsContinue() && parser_->Version() >= 11) {
    AppendContinue(output);
    sent_ = output.size();
    continue_sent_ = true;
  }
  return used;
}

void Conversation::Answer(BodyEnd end, std::string& output) {
  ResponseWriter& writer = Writer();
  writer.Reset(Kept());
  router_.Serve(writer, parser_->View(end));
  Send(writer.Finish(ReplyTo{parser_->Version(), parser_->IsHead(), parser_->keep_alive(), end}), output);
}

void Conversation::Refuse(int status, std::string_view message, std::string& output) {
  ResponseWriter& writer = Writer();
  writer.Reset(Kept());
  ErrorReply(writer, message, status);
  writer.CloseAfter(CloseReason::kRefused);
  // A head refused before its version is known is answered as HTTP/1.1.
  const unsigned version = parser_->Version() == 0 ? 11 : parser_->Version();
  Send(writer.Finish(ReplyTo{version, parser_->IsHead()}), output);
}

void Conversation::Send(const Reply& reply, std::string& output) {
  if (loop_ != nullptr && !reply.head && reply.body.size() >= kSentInPlaceFrom) {
    FrameHead(reply, output);
    pending_tail_ = FrameTail(reply);
    pending_body_ = Writer().TakeBody();
  } else {
    FrameReply(reply, output);
  }
  sent_ = output.size();
  if (!reply.keep_alive()) done_ = true;
  parser_.reset();
  // The reply is in `output` now: what this request and its reply grew goes back at once,
  // not when the next request comes, which may be never.
  Writer().Reset(Kept());
  text_.Clear(Kept());
}

}  // namespace http
