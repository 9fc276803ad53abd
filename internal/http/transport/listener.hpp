#pragma once

#include <boost/system/result.hpp>
#include <string_view>

#include "internal/http/transport/serve_error.hpp"
#include "internal/process/descriptor.hpp"

namespace http {

struct Listening {
  process::Descriptor socket;
  int family;  // AF_INET6, or AF_INET
};

// A socket listening on `port` on every interface: one dual-stack IPv6 socket, or IPv4
// alone where IPv6 is unavailable. The port is resolved as the system resolves service
// names ("http" works; "65536" does not). A plain descriptor, which either transport takes
// as it is: the io_uring one opens nothing of Asio's for it.
[[nodiscard]] boost::system::result<Listening, ServeError> Listen(std::string_view port);

}  // namespace http
