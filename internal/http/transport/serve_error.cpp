/*
 * Turns a ServeError into one lower-case line. Start-up steps name only themselves, accept names
 * the port, and listener steps name the port and the call that failed.
 */
#include "internal/http/transport/serve_error.hpp"

#include "internal/ascii/ascii.hpp"

namespace http {
namespace {

const char* StepName(ServeError::Step step) {
  switch (step) {
    case ServeError::Step::kLookup: return "lookup";
    case ServeError::Step::kSocket: return "socket";
    case ServeError::Step::kSetsockopt: return "setsockopt";
    case ServeError::Step::kBind: return "bind";
    case ServeError::Step::kListen: return "listen";
    case ServeError::Step::kEventLoop:
    case ServeError::Step::kThread:
    case ServeError::Step::kAccept: break;
  }
  // Describe never passes the three break cases here, so only a value outside the enumeration
  // reaches this line.
  return "accept";
}

}  // namespace

std::string ServeError::Describe(std::string_view port) const {
  // The reason is lowered so that it reads as the tail of the line.
  const std::string reason = ascii::Lowered(code.message());
  if (step == Step::kEventLoop) return "start event loop: " + reason;
  if (step == Step::kThread) return "start thread: " + reason;
  if (step == Step::kAccept) return "accept tcp :" + std::string(port) + ": " + reason;
  return "listen tcp :" + std::string(port) + ": " + StepName(step) + ": " + reason;
}

}  // namespace http
