/*
 * Builds a reply in memory. Headers match names without regard to case and are stored in canonical
 * form, the first status freezes them, and writes append to the body. Finish turns this state into
 * a Reply that fixes the framing and whether the connection closes. Reset readies the writer for
 * the next request.
 */
#include "internal/http/api/response_writer.hpp"

#include "internal/ascii/ascii.hpp"
#include "internal/http/api/buffer_reuse.hpp"

namespace http {
namespace {

// "content-type" -> "Content-Type": upper case at the start and after each hyphen.
void AssignCanonical(std::string& out, std::string_view name) {
  out.assign(name);
  bool word_start = true;
  for (char& c : out) {
    c = word_start ? ascii::Upper(c) : ascii::Lower(c);
    word_start = c == '-';
  }
}

}  // namespace

void ResponseHeaders::Set(std::string_view name, std::string_view value) {
  if (frozen_) return;
  // Only the live slots are searched, and a replaced value keeps its field's first-set place.
  for (ReplyField& field : std::span(fields_).first(size_)) {
    if (ascii::EqualsIgnoringCase(field.name, name)) {
      field.value.assign(value);
      return;
    }
  }
  // A slot past size_ is reused with its strings' capacity, and the vector grows only when every
  // slot is live.
  if (size_ == fields_.size()) fields_.emplace_back();
  ReplyField& field = fields_[size_++];
  AssignCanonical(field.name, name);
  field.value.assign(value);
}

std::string_view ResponseHeaders::Get(std::string_view name) const {
  for (const ReplyField& field : All()) {
    if (ascii::EqualsIgnoringCase(field.name, name)) return field.value;
  }
  return {};
}

void ResponseHeaders::Clear() {
  size_ = 0;
  frozen_ = false;
}

void ResponseWriter::SetStatus(int status) {
  // Any status after the first is ignored, so only the first status counts.
  if (status_ != 0) return;
  status_ = status;
  headers_.Freeze();
}

void ResponseWriter::Write(std::string_view bytes) { BodyBuffer().append(bytes); }

std::string& ResponseWriter::BodyBuffer() {
  // Writing without a status commits 200 and freezes the headers.
  SetStatus(200);
  return body_;
}

Reply ResponseWriter::Finish(const ReplyTo& to) const {
  Reply reply{to.version, to.head, status_ == 0 ? 200 : status_, headers_.All(), body_};
  // A 3000-byte body goes out chunked for HTTP/1.1, but for HTTP/1.0 it runs until the connection
  // closes.
  if (body_.size() > kReplyBufferSize) reply.framing = to.version >= 11 ? Framing::kChunked : Framing::kUntilClose;

  // Whether the connection stays open after this reply: the one place that decides it.
  if (close_ != CloseReason::kNone) {
    // A server-side reason overrides every case below.
    reply.close = close_;
  } else if (to.body_end != BodyEnd::kComplete) {
    reply.close = CloseReason::kBodyUnread;
  } else if (!to.client_keeps_alive) {
    reply.close = CloseReason::kClientAsked;
  } else if (reply.framing == Framing::kUntilClose) {
    reply.close = CloseReason::kUnframed;
  }
  return reply;
}

void ResponseWriter::Reset(std::size_t kept) {
  headers_.Clear();
  status_ = 0;
  ClearKeepingLittle(body_, kept);
  close_ = CloseReason::kNone;
  // Work deferred for the previous request is dropped with it.
  deferred_ = nullptr;
}

void ResponseWriter::ReuseBody(std::string& body, std::size_t kept) { HandOver(body, body_, kept); }

}  // namespace http
