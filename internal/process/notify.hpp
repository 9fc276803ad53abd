#pragma once

#include <boost/system/result.hpp>
#include <string_view>

namespace process {

// The service manager's notification protocol (systemd's sd_notify, without the library):
// one datagram holding `state`, such as "READY=1", to the AF_UNIX socket that the
// environment variable NOTIFY_SOCKET names, an absolute path or, after '@', an abstract
// name. Where NOTIFY_SOCKET is unset or empty no manager is listening, and nothing is sent.
// Fails when the name is of another form or the datagram cannot go.
[[nodiscard]] boost::system::result<void> NotifyServiceManager(std::string_view state);

// The same to the socket `notify_socket` names, for tests.
[[nodiscard]] boost::system::result<void> Notify(std::string_view notify_socket, std::string_view state);

}  // namespace process
