/*
 * Opens the server's listening TCP socket on every local address for a port given as a number or a
 * service name. One IPv6 socket that also takes IPv4 is preferred, with a plain IPv4 socket where
 * the system has no IPv6. Each failing step returns a ServeError naming that step, with the
 * system's or the resolver's error code. The descriptor is held in process::Descriptor from the
 * moment it is made.
 */
#include "internal/http/transport/listener.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal/errors/errors.hpp"

namespace http {
namespace {

// Gives getaddrinfo's return codes their own error category, with gai_strerror's text.
class AddressInfoCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "getaddrinfo"; }
  std::string message(int value) const override { return ::gai_strerror(value); }
};

boost::system::error_code AddressInfoError(int rc) {
  // EAI_SYSTEM means the real reason is in errno.
  if (rc == EAI_SYSTEM) return {errno, boost::system::system_category()};
  static const AddressInfoCategory category;
  return {rc, category};
}

// The port number `text` names, or the lookup's reason for naming none.
[[nodiscard]] errors::Result<unsigned short> ResolvePort(const std::string& text) {
  // The resolver keeps only the low 16 bits of a number: refuse larger ones first.
  char* end = nullptr;
  errno = 0;
  const unsigned long number = std::strtoul(text.c_str(), &end, 10);
  // This applies only when the whole text is a number, so "70000" is refused here. A service name
  // such as "http" leaves end at the start and goes on to the lookup.
  if (end != text.c_str() && *end == '\0' && (number > 65535 || errno == ERANGE)) return errors::Errc::kInvalidPort;
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // With AI_PASSIVE and no host, the lookup yields wildcard addresses; only the first result's
  // port is used.
  if (const int rc = ::getaddrinfo(nullptr, text.c_str(), &hints, &found); rc != 0) return AddressInfoError(rc);
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  const auto* address = found->ai_addr;
  // Both families keep the port in network byte order, at a different place in each struct.
  const in_port_t port = address->sa_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(address)->sin6_port
                                                        : reinterpret_cast<const sockaddr_in*>(address)->sin_port;
  return static_cast<unsigned short>(ntohs(port));
}

boost::system::error_code LastError() { return {errno, boost::system::system_category()}; }

}  // namespace

boost::system::result<Listening, ServeError> Listen(std::string_view port) {
  using Step = ServeError::Step;
  const auto resolved = ResolvePort(std::string(port));
  if (!resolved) return ServeError{Step::kLookup, resolved.error()};
  const in_port_t number = htons(*resolved);

  int family = AF_INET6;
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Only a missing IPv6 family falls back to IPv4; any other failure is reported.
  if (fd < 0 && errno == EAFNOSUPPORT) {
    family = AF_INET;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return ServeError{Step::kSocket, LastError()};
  process::Descriptor socket(fd);
  const int off = 0;
  const int on = 1;
  // Clearing IPV6_V6ONLY lets the IPv6 socket accept IPv4 clients as mapped addresses.
  // SO_REUSEADDR lets a restarted server bind while old connections linger in TIME_WAIT.
  if ((family == AF_INET6 && ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) ||
      ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return ServeError{Step::kSetsockopt, LastError()};
  }
  // The zeroed addresses are the wildcard ones, so the bind takes every interface.
  sockaddr_in6 any6{};
  sockaddr_in any4{};
  any6.sin6_family = AF_INET6;
  any6.sin6_port = number;
  any4.sin_family = AF_INET;
  any4.sin_port = number;
  const int bound = family == AF_INET6 ? ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any6), sizeof any6)
                                       : ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any4), sizeof any4);
  if (bound != 0) return ServeError{Step::kBind, LastError()};
  if (::listen(socket.get(), SOMAXCONN) != 0) return ServeError{Step::kListen, LastError()};
  return Listening{std::move(socket), family};
}

}  // namespace http
