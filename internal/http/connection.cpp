#include "internal/http/connection.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "internal/http/error_reply.hpp"
#include "internal/http/reply_framer.hpp"

namespace http {

std::size_t Connection::Receive(std::string_view input, std::string& output) {
  std::size_t used = 0;
  while (!done_ && used < input.size()) {
    if (!parser_) {
      storage_.Clear();
      parser_.emplace(storage_);
      continue_sent_ = false;
    }
    boost::beast::error_code ec;
    used += parser_->put(boost::asio::buffer(input.data() + used, input.size() - used), ec);
    if (ec == boost::beast::http::error::need_more) {
      // Beast keeps a chunk line or the trailers unused until their end arrives, with no
      // bound of its own: beyond the head's bound the body is broken.
      if (parser_->is_header_done() && input.size() - used > kHeaderLimit) Answer(BodyEnd::Broken, output);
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
      Answer(parser_->BodyCut() ? BodyEnd::Cut : BodyEnd::Broken, output);
      break;
    }
    if (parser_->is_done()) Answer(BodyEnd::Complete, output);
  }
  // A client that asked waits for the go-ahead before it sends the body; one whose body
  // came along with the head is answered without it.
  if (!done_ && parser_ && parser_->is_header_done() && !parser_->is_done() && !continue_sent_ &&
      parser_->ExpectsContinue() && parser_->Version() >= 11) {
    AppendContinue(output);
    continue_sent_ = true;
  }
  return used;
}

void Connection::InputEnded(std::string& output) {
  if (!done_ && parser_ && parser_->is_header_done()) {
    Answer(BodyEnd::Broken, output);
  }
  done_ = true;
}

void Connection::Answer(BodyEnd end, std::string& output) {
  writer_.Reset();
  Request request = parser_->View(end);
  const bool server_keeps = router_.Serve(writer_, request);
  // A body not read to its end leaves the stream at an unknown place: close after the reply.
  const ReplyTo to{parser_->Version(), parser_->IsHead(),
                   server_keeps && end == BodyEnd::Complete && parser_->keep_alive()};
  if (!FrameReply(writer_, to, output)) done_ = true;
  parser_.reset();
}

void Connection::Refuse(int status, std::string_view message, std::string& output) {
  writer_.Reset();
  ErrorReply(writer_, message, status);
  const unsigned version = parser_->Version() == 0 ? 11 : parser_->Version();
  FrameReply(writer_, ReplyTo{version, parser_->IsHead(), false}, output);
  done_ = true;
  parser_.reset();
}

}  // namespace http
