#pragma once

#include <liburing.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/protocol/loop_storage.hpp"
#include "internal/http/transport/ring.hpp"
#include "internal/process/descriptor.hpp"

namespace http::testing {

// A ring for BasicUringSession without a kernel, which the test also uses as the clients'
// ends. Each connection is a socket pair: the session owns one end, as it owns an accepted
// socket, and the ring keeps the other, where what the session did to its own end directly
// (a shutdown, the close) shows. What each client sends, how the receives split it and how
// much each send takes, the end and the reset, the timers, are scripted.
//
// Submissions reach the ring with the next Turn, as they reach the kernel with the next
// io_uring_enter, and an operation on a descriptor acts on whatever socket that number names
// when it is carried out, as the kernel's does. The kernel may carry a submission out after
// later ones (a shutdown always goes to a worker thread): `late` holds back the ones it
// picks until CarryLate, and `reversed` carries each turn's own last first. Receive buffers
// given back reach the ring with the next turn too, as on a Ring.
class TestRing {
  struct Entry;

 public:
  static constexpr std::uint16_t kBufferGroup = 0;
  static constexpr std::size_t kBufferCount = 4;
  static std::uint64_t Tag(RingOwner& owner, unsigned operation) noexcept { return Ring::Tag(owner, operation); }

  // One connection's client: scripted, and what the session did on the wire.
  class Client {
   public:
    void Send(std::string_view bytes) { input_.append(bytes); }
    void End() { ended_ = true; }
    void Reset() { reset_ = true; }
    // The session shut its sending side, or closed its socket; it closed its socket.
    bool Shut() const;
    bool Closed() const;
    bool Receiving() const { return receive_ != nullptr; }
    bool Sending() const { return !sends_.empty(); }
    std::size_t Unreceived() const { return input_.size(); }

    std::size_t receive_size = kReadSize;                              // at most this a completion
    std::size_t send_size = std::numeric_limits<std::size_t>::max();   // at most this a send takes
    bool sends_wait = false;                                           // sends stay in flight until this is false again
    std::size_t sends_left = std::numeric_limits<std::size_t>::max();  // sends that complete before the rest wait
    std::string written;                                               // everything the session sent

    Client(process::Descriptor end, ino_t socket) : end_(std::move(end)), socket_(socket) {}

   private:
    friend class TestRing;
    short Poll() const;

    process::Descriptor end_;  // the client's end of the pair
    ino_t socket_;             // the session's end: the socket its descriptor number names
    std::shared_ptr<Entry> receive_;
    std::deque<std::shared_ptr<Entry>> sends_;
    std::string input_;
    bool ended_ = false;
    bool reset_ = false;
  };

  // A new connection: the socket the session is to own, and its client.
  struct Connection {
    process::Descriptor socket;
    Client& client;
  };
  Connection Connect();

  io_uring_sqe* Submission(RingOwner& owner, unsigned operation) noexcept;
  std::string_view Received(int result, unsigned flags) const noexcept;
  void Recycle(unsigned flags) noexcept;
  bool AwaitBuffers(RingOwner& owner, unsigned operation) noexcept {
    return buffer_waiters_.Add(Tag(owner, operation));
  }
  bool BuffersAwaited() const noexcept { return buffer_waiters_.Size() != 0; }
  void Unexpected() noexcept { ++unexpected; }

  // Every pending timer expires.
  void Expire();
  // Carries out what was submitted, completes sends and delivers what the clients sent to
  // armed receives, until nothing more happens; true when anything did.
  bool Turn();
  // Carries out what `late` held back, the last first.
  void CarryLate();

  // Whether anything on the ring is still `client`'s session's, or acts on its socket.
  bool Holds(const Client& client) const;
  std::size_t BuffersOut() const { return buffers_out_; }

  std::function<bool(const io_uring_sqe&)> late;  // held back until CarryLate
  bool reversed = false;
  std::size_t unexpected = 0;      // what the sessions reported (Unexpected)
  std::size_t misdirected = 0;     // operations carried out on a number that had passed to another socket
  std::size_t out_of_buffers = 0;  // receives that found no buffer (ENOBUFS)
  std::size_t buffered = 0;        // receive completions that brought bytes

 private:
  struct Entry {
    RingOwner* owner;
    unsigned operation;
    std::shared_ptr<io_uring_sqe> sqe;  // apart: the struct's flexible member may end no other
    bool entered = false;               // taken by the ring
    const Client* target = nullptr;     // the socket its number named then
  };
  using Shared = std::shared_ptr<Entry>;

  // Takes what was submitted and the buffers given back: the io_uring_enter of a turn.
  bool Enter();
  void Carry(const Shared& entry);
  void Cancel(const Shared& entry);
  bool Deliver(Client& client);
  bool CompleteSend(Client& client);
  Client* Resolve(int fd) const;
  const Client* Attributed(const Entry& entry) const;
  static bool ByNumber(const io_uring_sqe& sqe);
  static void Complete(const Entry& entry, int result, unsigned flags);
  // Ends `slot`'s operation with `result`: emptied first, as the owner may arm it again.
  static void Finish(Shared& slot, int result);

  std::vector<std::unique_ptr<Client>> clients_;
  std::deque<Shared> submitted_;  // not taken by the ring yet
  std::vector<Shared> held_;      // taken, held back by `late`
  std::vector<Shared> timers_;
  std::map<const RingOwner*, const Client*> owners_;  // whose operations on a number are on which socket
  BufferWaiters buffer_waiters_;
  std::vector<std::string> buffers_ = std::vector<std::string>(kBufferCount, std::string(kReadSize, '\0'));
  std::vector<bool> lent_ = std::vector<bool>(kBufferCount, false);
  std::vector<unsigned> returning_;  // given back, the ring's again from the next turn
  std::size_t buffers_out_ = 0;
};

}  // namespace http::testing
