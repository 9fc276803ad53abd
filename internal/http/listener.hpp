#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace http {

// Opens `acceptor` listening on `port` on every interface: one dual-stack IPv6 socket,
// or IPv4 alone where IPv6 is unavailable. The port is resolved as the system resolves
// service names ("http" works; "65536" does not). On failure the text names the step,
// the address and the reason: "listen tcp :8080: bind: address already in use".
std::optional<std::string> Listen(boost::asio::ip::tcp::acceptor& acceptor, std::string_view port);

// A system error's text as the service prints it: in lower case.
std::string LowerCaseReason(std::string reason);

}  // namespace http
