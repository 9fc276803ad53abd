#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>
#include <new>
#include <unordered_map>
#include <utility>

#include "bench/minimal/wire.hpp"
#include "internal/process/descriptor.hpp"

namespace minimal {

// What either loop keeps of a connection.
struct Peer {
  explicit Peer(process::Descriptor s) : socket(std::move(s)) {}

  process::Descriptor socket;
  RequestCounter requests;
  ReplyQueue replies;
  bool ended = false;  // the peer sent its last byte: close once every reply is out
};

// The connections of one loop, each found by its address, which the loop's events carry.
template <class Connection>
class Connections {
 public:
  // Nullptr where memory ran out: then the socket is closed, and the loop goes on.
  Connection* Add(process::Descriptor socket) noexcept {
    // A reply written while an earlier one is not yet acknowledged goes out at once, not after the ACK.
    const int on = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    try {
      auto connection = std::make_unique<Connection>(std::move(socket));
      Connection* const key = connection.get();
      all_.emplace(key, std::move(connection));
      return key;
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  void Remove(Connection* connection) { all_.erase(connection); }

 private:
  std::unordered_map<Connection*, std::unique_ptr<Connection>> all_;
};

}  // namespace minimal
