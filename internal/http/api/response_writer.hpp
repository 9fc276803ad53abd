#pragma once

#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/http/api/buffer_reuse.hpp"
#include "internal/http/api/reply.hpp"
#include "internal/http/api/request.hpp"

namespace http {

class ResponseWriter;

// What a handler leaves to be done away from the event loop: it gets the same writer and
// request, and `stop`, which is requested once the client has gone.
using DeferredWork = std::function<void(ResponseWriter& writer, const Request& request, std::stop_token stop)>;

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
//
// A handler whose work would hold up the other connections of its event loop for long (a
// walk over a large directory) hands it on with Defer: the server runs it on another thread
// once the handler has returned, and sends the reply when it is done.
class ResponseWriter {
 public:
  ResponseHeaders& Headers() { return headers_; }
  void SetStatus(int status);
  void Write(std::string_view bytes);
  // The body itself, for text built in place (a JSON reply): appending to it is writing.
  std::string& BodyBuffer();
  // The rest of this reply is made by `work`, off the event loop. What was set and written
  // so far stays.
  void Defer(DeferredWork work) { deferred_ = std::move(work); }

  // Server side. The work a handler deferred, taken once.
  bool Deferred() const { return static_cast<bool>(deferred_); }
  DeferredWork TakeDeferred() { return std::exchange(deferred_, nullptr); }

  // Server side. The connection closes after this reply, for `reason`.
  void CloseAfter(CloseReason reason) { close_ = reason; }
  // The finished reply to `to`: its framing, and whether the connection stays open.
  Reply Finish(const ReplyTo& to) const;
  // Starts the next reply, keeping the buffers, the body's up to `kept` bytes.
  void Reset(std::size_t kept = kKeptCapacity);
  // The finished reply's body, taken along to be sent from where it was built; the writer
  // is left without a body buffer.
  std::string TakeBody() { return std::move(body_); }
  // Keeps `body`'s memory for later replies when it is larger than the writer's own and
  // within `kept`; `body` is left holding none.
  void ReuseBody(std::string& body, std::size_t kept);

 private:
  ResponseHeaders headers_;
  int status_ = 0;
  std::string body_;
  CloseReason close_ = CloseReason::kNone;
  DeferredWork deferred_;
};

}  // namespace http
