#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>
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

// Opens `acceptor` listening on `port` on every interface: one dual-stack IPv6 socket,
// or IPv4 alone where IPv6 is unavailable. The port is resolved as the system resolves
// service names ("http" works; "65536" does not).
[[nodiscard]] boost::system::result<void, ServeError> Listen(boost::asio::ip::tcp::acceptor& acceptor,
                                                             std::string_view port);

// A system error's text as the service prints it: in lower case.
std::string LowerCaseReason(std::string reason);

}  // namespace http
