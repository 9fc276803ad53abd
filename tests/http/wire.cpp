#include "tests/http/wire.hpp"

namespace http::testing {

std::string Wire::Sent(std::string& output) {
  if (conversation_.Deferred()) {
    conversation_.RunDeferred({});
    conversation_.Resume(output);
  }
  std::string wire = output;
  wire.append(conversation_.PendingBody()).append(conversation_.PendingTail());
  conversation_.BodySent();
  return wire;
}

std::string Wire::Receive(std::string_view bytes) {
  // Read straight from `bytes` where nothing waits before them, as from the loop's buffer,
  // so that only what stays unused is copied (and the copy is not counted as the
  // conversation's memory).
  std::string wire;
  if (unused_.empty()) {
    std::string output;
    const std::size_t used = conversation_.Receive(bytes, output);
    unused_.assign(bytes.substr(used));
    wire = Sent(output);
    if (!conversation_.OutputFull() || conversation_.Done()) return wire;
  } else {
    unused_.append(bytes);
  }
  do {
    std::string output;
    unused_.erase(0, conversation_.Receive(unused_, output));
    wire += Sent(output);
  } while (conversation_.OutputFull() && !conversation_.Done());
  if (unused_.empty()) std::string().swap(unused_);
  return wire;
}

std::string Wire::InputEnded() {
  std::string output;
  conversation_.InputEnded(output);
  return Sent(output);
}

std::string Wire::Abandon() {
  std::string output;
  conversation_.Abandon(output);
  return Sent(output);
}

}  // namespace http::testing
