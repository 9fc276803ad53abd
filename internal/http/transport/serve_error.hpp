#pragma once

#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

namespace http {

// Why the service stopped serving, or could not start: the step that failed and the reason.
struct ServeError {
  enum class Step { kEventLoop, kThread, kLookup, kSocket, kSetsockopt, kBind, kListen, kAccept };

  Step step = Step::kLookup;
  boost::system::error_code code;

  // The step, the address and the reason in lower case:
  // "listen tcp :8080: bind: address already in use", "start event loop: too many open files".
  std::string Describe(std::string_view port) const;
};

}  // namespace http
