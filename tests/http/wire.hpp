#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/http/protocol/conversation.hpp"
#include "internal/http/protocol/loop_storage.hpp"
#include "internal/http/routing/router.hpp"

namespace http::testing {

// One connection's Conversation on an event loop's storage of its own, fed as Session feeds
// it: the input it leaves unused waits for more, a reply's pending body and tail go out
// right after it, requests held back behind unsent replies are parsed once those have gone,
// and work a handler deferred runs at once. Each call returns the bytes that went on the
// wire meanwhile.
class Wire {
 public:
  explicit Wire(const Router& router) : loop_(std::make_unique<LoopStorage>()), conversation_(router, *loop_) {}

  std::string Receive(std::string_view bytes);
  std::string InputEnded();
  std::string Abandon();

  const Conversation& Talk() const { return conversation_; }
  std::size_t Unused() const { return unused_.size(); }

 private:
  // What `output` and the pending body and tail put on the wire, once deferred work is done.
  std::string Sent(std::string& output);

  std::unique_ptr<LoopStorage> loop_;
  Conversation conversation_;
  std::string unused_;
};

}  // namespace http::testing
