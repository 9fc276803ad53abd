/*
 * Turns a port given as text into a listening TCP acceptor. ResolvePort first refuses numbers that
 * do not fit in 16 bits, then lets the system resolver read the text, so service names are
 * accepted too. Listen opens an IPv6 socket, falling back to IPv4, and then sets options, binds
 * and listens in that order. Each failing step becomes one message built from a shared prefix, the
 * step's name and the lower-cased system reason.
 */
#include "internal/http/listener.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <variant>

#include <boost/asio/ip/v6_only.hpp>

#include "internal/ascii/ascii.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The port number `text` names, or the lookup's reason for naming none.
std::variant<unsigned short, std::string> ResolvePort(const std::string& text) {
  // The resolver keeps only the low 16 bits of a number: refuse larger ones first.
  char* end = nullptr;
  // strtoul only sets errno on overflow, so it is cleared here so that ERANGE can only come from
  // this call.
  errno = 0;
  const unsigned long number = std::strtoul(text.c_str(), &end, 10);
  // Only text that is wholly a decimal number is refused here: "70000" gives "invalid port", while
  // "http" or "80x" stops early and goes on to the resolver.
  if (end != text.c_str() && *end == '\0' && (number > 65535 || errno == ERANGE)) {
    return std::string("invalid port");
  }
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(nullptr, text.c_str(), &hints, &found);
  // With EAI_SYSTEM the resolver's reason is in errno rather than in its own code.
  if (rc != 0) return LowerCaseReason(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
  // The result list is freed on every return after this point.
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  const auto* address = found->ai_addr;
  // Only the first result is used, and its port is read from the address family that result
  // actually has; it is in network byte order until ntohs.
  const in_port_t port = address->sa_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(address)->sin6_port
                                                        : reinterpret_cast<const sockaddr_in*>(address)->sin_port;
  return static_cast<unsigned short>(ntohs(port));
}

}  // namespace

std::string LowerCaseReason(std::string reason) {
  for (char& c : reason) c = ascii::Lower(c);
  return reason;
}

std::optional<std::string> Listen(tcp::acceptor& acceptor, std::string_view port) {
  // For port "8080" every error text begins "listen tcp :8080: ".
  const std::string prefix = "listen tcp :" + std::string(port) + ": ";
  const auto resolved = ResolvePort(std::string(port));
  if (const auto* reason = std::get_if<std::string>(&resolved)) return prefix + "lookup: " + *reason;
  const unsigned short number = std::get<unsigned short>(resolved);

  boost::system::error_code ec;
  const auto fail = [&](std::string_view step) {
    return prefix + std::string(step) + ": " + LowerCaseReason(ec.message());
  };
  tcp::endpoint endpoint(tcp::v6(), number);
  acceptor.open(tcp::v6(), ec);
  // Only a missing IPv6 family triggers the IPv4 retry; any other open error is reported as
  // "socket".
  if (ec == asio::error::address_family_not_supported) {
    endpoint = tcp::endpoint(tcp::v4(), number);
    acceptor.open(tcp::v4(), ec);
  }
  if (ec) return fail("socket");
  // Clearing v6_only lets the one IPv6 socket accept IPv4 clients as well.
  if (endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  // This runs only if the previous option succeeded, so a single check reports either failure as
  // "setsockopt".
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  if (acceptor.bind(endpoint, ec); ec) return fail("bind");
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");
  return std::nullopt;
}

}  // namespace http
