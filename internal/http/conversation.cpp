#include "internal/http/conversation.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <exception>

#include "internal/http/error_reply.hpp"
#include "internal/http/reply_framer.hpp"

namespace http {

// The boundary between the connection and everything it calls: parsing, the router and the
// handler. Whatever is thrown below (memory that could not be had, a handler's fault)
// fails the request being served alone; the process and the other connections go on.
std::size_t Conversation::Receive(std::string_view input, std::string& output) noexcept {
  sent_ = output.size();
  output_full_ = false;
  try {
    return Parse(input, output);
  } catch (...) {
    Fail(output);
    return input.size();
  }
}

void Conversation::InputEnded(std::string& output) noexcept {
  sent_ = output.size();
  try {
    if (!done_ && parser_ && parser_->is_header_done()) Answer(BodyEnd::kBroken, output);
  } catch (...) {
    Fail(output);
  }
  done_ = true;
}

void Conversation::Abandon(std::string& output) noexcept {
  sent_ = output.size();
  output_full_ = false;
  if (parser_) {
    Fail(output);
  } else {
    done_ = true;  // no request began: there is nobody to answer
  }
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
  writer_ = ResponseWriter();
  done_ = true;
  try {
    ErrorReply(writer_, "Internal Server Error", 500);
    writer_.CloseAfter(CloseReason::kFailed);
    FrameReply(writer_.Finish(ReplyTo{version, head}), output);
  } catch (...) {
    output.resize(sent_);  // not even that fits: the close says it
  }
  writer_ = ResponseWriter();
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
      if (output.size() >= kUnsentReplyLimit) {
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
  writer_.Reset();
  router_.Serve(writer_, parser_->View(end));
  Send(writer_.Finish(ReplyTo{parser_->Version(), parser_->IsHead(), parser_->keep_alive(), end}), output);
}

void Conversation::Refuse(int status, std::string_view message, std::string& output) {
  writer_.Reset();
  ErrorReply(writer_, message, status);
  writer_.CloseAfter(CloseReason::kRefused);
  // A head refused before its version is known is answered as HTTP/1.1.
  const unsigned version = parser_->Version() == 0 ? 11 : parser_->Version();
  Send(writer_.Finish(ReplyTo{version, parser_->IsHead()}), output);
}

void Conversation::Send(const Reply& reply, std::string& output) {
  FrameReply(reply, output);
  sent_ = output.size();
  if (!reply.keep_alive()) done_ = true;
  parser_.reset();
  // The reply is in `output` now: what this request and its reply grew goes back at once,
  // not when the next request comes, which may be never.
  writer_.Reset();
  text_.Clear();
}

}  // namespace http
