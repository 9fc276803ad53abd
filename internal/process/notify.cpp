/*
 * Sends one datagram to a Unix socket named either by an absolute path or, after '@', by an
 * abstract name, through a socket descriptor that is closed when Notify returns.
 */
#include "internal/process/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <boost/system/errc.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "internal/process/descriptor.hpp"

namespace process {
namespace {

boost::system::error_code LastError() { return {errno, boost::system::system_category()}; }

}  // namespace

boost::system::result<void> Notify(std::string_view notify_socket, std::string_view state) {
  if (notify_socket.empty()) return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract name fills the path with no terminating NUL, so it may take the whole
  // field; a path needs room for its NUL.
  const bool abstract = notify_socket.front() == '@';
  // With a 108-byte sun_path, as on Linux, an abstract name may be 108 characters counting its
  // '@', but a path at most 107.
  if ((!abstract && notify_socket.front() != '/') ||
      notify_socket.size() + (abstract ? 0 : 1) > sizeof address.sun_path)
    return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
  std::memcpy(address.sun_path, notify_socket.data(), notify_socket.size());
  // The '@' becomes the leading NUL that marks an abstract address. The length below counts no
  // terminator, which the kernel accepts for a path.
  if (abstract) address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + notify_socket.size());

  const Descriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return LastError();
  for (;;) {
    if (::sendto(socket.get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                 length) >= 0)
      return {};
    // Only EINTR retries the send; any other errno, such as no listener on the socket, is
    // returned.
    if (errno != EINTR) return LastError();
  }
}

boost::system::result<void> NotifyServiceManager(std::string_view state) {
  const char* const notify_socket = std::getenv("NOTIFY_SOCKET");
  return Notify(notify_socket == nullptr ? "" : notify_socket, state);
}

}  // namespace process
