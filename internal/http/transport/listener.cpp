#include "internal/http/transport/listener.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal/errors/errors.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class AddressInfoCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "getaddrinfo"; }
  std::string message(int value) const override { return ::gai_strerror(value); }
};

boost::system::error_code AddressInfoError(int rc) {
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
  if (end != text.c_str() && *end == '\0' && (number > 65535 || errno == ERANGE)) return errors::Errc::kInvalidPort;
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(nullptr, text.c_str(), &hints, &found); rc != 0) return AddressInfoError(rc);
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  const auto* address = found->ai_addr;
  const in_port_t port = address->sa_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(address)->sin6_port
                                                        : reinterpret_cast<const sockaddr_in*>(address)->sin_port;
  return static_cast<unsigned short>(ntohs(port));
}

}  // namespace

boost::system::result<void, ServeError> Listen(tcp::acceptor& acceptor, std::string_view port) {
  using Step = ServeError::Step;
  const auto resolved = ResolvePort(std::string(port));
  if (!resolved) return ServeError{Step::kLookup, resolved.error()};
  const unsigned short number = *resolved;

  boost::system::error_code ec;
  tcp::endpoint endpoint(tcp::v6(), number);
  acceptor.open(tcp::v6(), ec);
  if (ec == asio::error::address_family_not_supported) {
    endpoint = tcp::endpoint(tcp::v4(), number);
    acceptor.open(tcp::v4(), ec);
  }
  if (ec) return ServeError{Step::kSocket, ec};
  if (endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return ServeError{Step::kSetsockopt, ec};
  if (acceptor.bind(endpoint, ec); ec) return ServeError{Step::kBind, ec};
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return ServeError{Step::kListen, ec};
  return {};
}

}  // namespace http
