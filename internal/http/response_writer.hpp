#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/reply.hpp"

namespace http {

// The header set of a reply. Names compare without regard to ASCII case and go out in
// canonical form; setting a name again replaces its value.
class ResponseHeaders {
 public:
  void Set(std::string_view name, std::string_view value);
  // The current value, or empty when unset.
  std::string_view Get(std::string_view name) const;
  // In the order they were first set.
  std::span<const ReplyField> All() const { return {fields_.data(), size_}; }

 private:
  friend class ResponseWriter;

  // Once the status is out, the set is what the client gets: later changes are dropped.
  void Freeze() { frozen_ = true; }
  void Clear();

  // Slots beyond size_ keep their capacity for later replies on the same connection.
  std::vector<ReplyField> fields_;
  std::size_t size_ = 0;
  bool frozen_ = false;
};

// What a handler writes to: a header set, a status and a body. The server holds the whole
// body until the handler ends, so writing never fails; the handler never sees the
// connection.
//
//   writer.Headers().Set("Content-Type", "application/json");  // before the status or body
//   writer.SetStatus(405);                                      // the first status wins
//   writer.Write(bytes);                                        // 200 if no status yet
class ResponseWriter {
 public:
  ResponseHeaders& Headers() { return headers_; }
  void SetStatus(int status);
  void Write(std::string_view bytes);
  // The body itself, for text built in place (a JSON reply): appending to it is writing.
  std::string& BodyBuffer();

  // Server side. The connection closes after this reply, for `reason`.
  void CloseAfter(CloseReason reason) { close_ = reason; }
  // The finished reply to `to`: its framing, and whether the connection stays open.
  Reply Finish(const ReplyTo& to) const;
  // Starts the next reply, keeping the buffers.
  void Reset();

 private:
  ResponseHeaders headers_;
  int status_ = 0;
  std::string body_;
  CloseReason close_ = CloseReason::kNone;
};

}  // namespace http
