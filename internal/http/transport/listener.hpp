#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>
#include <string_view>

#include "internal/http/transport/serve_error.hpp"

namespace http {

// Opens `acceptor` listening on `port` on every interface: one dual-stack IPv6 socket,
// or IPv4 alone where IPv6 is unavailable. The port is resolved as the system resolves
// service names ("http" works; "65536" does not).
[[nodiscard]] boost::system::result<void, ServeError> Listen(boost::asio::ip::tcp::acceptor& acceptor,
                                                             std::string_view port);

}  // namespace http
