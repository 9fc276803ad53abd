/*
 * Implements TestRing as follows. Submissions wait as Entries until Turn enters them. Turn then
 * carries each one out against the client whose socket its descriptor names, and keeps completing
 * sends and delivering client input to armed receives until a pass changes nothing. Descriptors
 * resolve to clients by inode through fstat, so a number reused for another socket is seen and
 * counted. Completions go straight to the owner's Completed. Receive buffers are lent from a fixed
 * pool; a buffer given back is free again only at the next Enter, which also wakes buffer waiters.
 */
#include "tests/http/test_ring.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace http::testing {
namespace {

// Tags hold the owner's address above the operation number, and this mask takes the operation. For
// example, were kRingOperations 8, tag 0x1005 would give owner 0x1000 and operation 5.
constexpr std::uint64_t kOperationBits = kRingOperations - 1;

RingOwner* OwnerOf(std::uint64_t tag) { return reinterpret_cast<RingOwner*>(tag & ~kOperationBits); }

}  // namespace

// Zero timeout: this reports what the client end shows right now, or 0 when nothing is pending.
short TestRing::Client::Poll() const {
  pollfd ready{end_.get(), POLLIN | POLLRDHUP, 0};
  return ::poll(&ready, 1, 0) == 1 ? ready.revents : 0;
}

// POLLRDHUP alone means the session shut its sending side; POLLHUP means its end is gone.
bool TestRing::Client::Shut() const { return (Poll() & (POLLRDHUP | POLLHUP)) != 0; }
bool TestRing::Client::Closed() const { return (Poll() & POLLHUP) != 0; }

// The session's end is identified by inode rather than by number, because a closed number may be
// reused. Clients are held by unique_ptr so the returned reference survives later growth of
// clients_.
TestRing::Connection TestRing::Connect() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
  process::Descriptor socket(ends[0]);
  struct stat status {};
  ::fstat(socket.get(), &status);
  clients_.push_back(std::make_unique<Client>(process::Descriptor(ends[1]), status.st_ino));
  return {std::move(socket), *clients_.back()};
}

// Nothing runs yet: the entry waits in submitted_ until the next Enter, and the caller fills the
// returned sqe meanwhile.
io_uring_sqe* TestRing::Submission(RingOwner& owner, unsigned operation) noexcept {
  const Shared& entry =
      submitted_.emplace_back(std::make_shared<Entry>(Entry{&owner, operation, std::make_shared<io_uring_sqe>()}));
  io_uring_sqe_set_data64(entry->sqe.get(), Tag(owner, operation));
  return entry->sqe.get();
}

// The buffer id sits above IORING_CQE_BUFFER_SHIFT. For example, result 5 with the buffer flag and
// id 2 views the first 5 bytes of buffers_[2]. Errors, the end, and completions without a buffer
// give an empty view.
std::string_view TestRing::Received(int result, unsigned flags) const noexcept {
  if (result <= 0 || (flags & IORING_CQE_F_BUFFER) == 0) return {};
  return {buffers_[flags >> IORING_CQE_BUFFER_SHIFT].data(), static_cast<std::size_t>(result)};
}

// The buffer stays marked lent until the next Enter, so a delivery in the same turn cannot reuse
// it; only the count drops now.
void TestRing::Recycle(unsigned flags) noexcept {
  if ((flags & IORING_CQE_F_BUFFER) == 0) return;
  returning_.push_back(flags >> IORING_CQE_BUFFER_SHIFT);
  --buffers_out_;
}

void TestRing::Expire() {
  // timers_ is emptied before any completion, so a timer an owner arms inside Completed waits for
  // the next Expire.
  for (const Shared& timer : std::exchange(timers_, {})) Complete(*timer, -ETIME, 0);
}

// Each pass enters new submissions, then completes sends, then delivers. A completion may submit
// more, which the next pass picks up. The result is true if any pass made progress.
bool TestRing::Turn() {
  bool any = false;
  for (;;) {
    bool progress = Enter();
    // The call comes before ||, so every client is served even after one has made progress.
    for (const auto& client : clients_) progress = CompleteSend(*client) || progress;
    for (const auto& client : clients_) progress = Deliver(*client) || progress;
    if (!progress) return any;
    any = true;
  }
}

void TestRing::CarryLate() {
  std::vector<Shared> late_ones = std::exchange(held_, {});
  // The last held entry is carried first.
  std::reverse(late_ones.begin(), late_ones.end());
  for (const Shared& entry : late_ones) Carry(entry);
}

bool TestRing::Enter() {
  const auto returned = static_cast<unsigned>(returning_.size());
  // Buffers given back become free before the waiters are woken, and their count bounds how many
  // are woken.
  for (const unsigned id : returning_) lent_[id] = false;
  returning_.clear();
  bool progress = false;
  buffer_waiters_.Wake(returned, [&progress](std::uint64_t tag) {
    // A woken waiter gets result 0 and flags 0 for the operation it registered with AwaitBuffers.
    OwnerOf(tag)->Completed(static_cast<unsigned>(tag & kOperationBits), 0, 0);
    progress = true;
  });
  std::vector<Shared> ready;
  while (!submitted_.empty()) {
    Shared entry = std::move(submitted_.front());
    submitted_.pop_front();
    entry->entered = true;
    if (ByNumber(*entry->sqe)) {
      // The socket the number names at entry is recorded so Carry can notice a change. owners_
      // lets Holds attribute this owner's timers and tag cancels to that socket.
      entry->target = Resolve(entry->sqe->fd);
      if (entry->owner != nullptr && entry->target != nullptr) owners_[entry->owner] = entry->target;
    }
    (late && late(*entry->sqe) ? held_ : ready).push_back(std::move(entry));
    progress = true;
  }
  // Only this turn's own entries are reversed; held ones wait for CarryLate.
  if (reversed) std::reverse(ready.begin(), ready.end());
  for (const Shared& entry : ready) Carry(entry);
  return progress;
}

void TestRing::Carry(const Shared& entry) {
  const io_uring_sqe& sqe = *entry->sqe;
  Client* const now = ByNumber(sqe) ? Resolve(sqe.fd) : nullptr;
  // The number now names another socket, or none, than it did on entry.
  if (ByNumber(sqe) && now != entry->target) ++misdirected;
  switch (sqe.opcode) {
    case IORING_OP_RECV:
      // A second receive on the same socket gets EBUSY; a number that names no client gets EBADF.
      if (now == nullptr || now->receive_) return Complete(*entry, now == nullptr ? -EBADF : -EBUSY, 0);
      now->receive_ = entry;
      Deliver(*now);  // what is there already completes it at once, as the kernel's first try
      return;
    case IORING_OP_SEND:
      if (now == nullptr) return Complete(*entry, -EBADF, 0);
      now->sends_.push_back(entry);
      return;
    case IORING_OP_SHUTDOWN:
      // Shutdown and close act on the real descriptor, so the client end sees them through Poll.
      return Complete(*entry, ::shutdown(sqe.fd, static_cast<int>(sqe.len)) == 0 ? 0 : -errno, 0);
    case IORING_OP_CLOSE: return Complete(*entry, ::close(sqe.fd) == 0 ? 0 : -errno, 0);
    case IORING_OP_ASYNC_CANCEL: return Cancel(entry);
    // Timers complete only through Expire, a timeout remove or a cancel.
    case IORING_OP_TIMEOUT: timers_.push_back(entry); return;
    case IORING_OP_TIMEOUT_REMOVE: {
      const auto timer =
          std::find_if(timers_.begin(), timers_.end(), [&](const Shared& t) { return t->sqe->user_data == sqe.addr; });
      // addr carries the user_data of the timer to remove. The removed timer completes with
      // ECANCELED before the remove's own result of 0.
      if (timer == timers_.end()) return Complete(*entry, -ENOENT, 0);
      const Shared removed = *timer;
      timers_.erase(timer);
      Complete(*removed, -ECANCELED, 0);
      return Complete(*entry, 0, 0);
    }
    default: return Complete(*entry, -EINVAL, 0);
  }
}

// By the descriptor (everything on its socket) or by a tag (the first operation that has
// it, or all of them): each cancelled operation completes with ECANCELED, then the cancel.
void TestRing::Cancel(const Shared& entry) {
  const io_uring_sqe& sqe = *entry->sqe;
  const bool by_number = (sqe.cancel_flags & IORING_ASYNC_CANCEL_FD) != 0;
  const bool all = (sqe.cancel_flags & IORING_ASYNC_CANCEL_ALL) != 0;
  Client* const client = by_number ? Resolve(sqe.fd) : nullptr;
  // By number, an operation matches by the socket it waits on; by tag, it matches when its
  // user_data equals addr.
  const auto matches = [&](const Shared& e, const Client* on) {
    return by_number ? on == client : e->sqe->user_data == sqe.addr;
  };
  std::vector<Shared> cancelled;
  const auto take = [&](auto& from, const Client* on) {
    // Without ALL the scan stops at the first match.
    for (auto it = from.begin(); it != from.end() && (all || cancelled.empty());) {
      if (matches(*it, on)) {
        cancelled.push_back(*it);
        it = from.erase(it);
      } else {
        ++it;
      }
    }
  };
  for (const auto& c : clients_) {
    if (c->receive_ && (all || cancelled.empty()) && matches(c->receive_, c.get())) {
      cancelled.push_back(std::exchange(c->receive_, nullptr));
    }
    take(c->sends_, c.get());
  }
  // Timers belong to no socket, so only a cancel by tag reaches them.
  if (!by_number) take(timers_, nullptr);
  for (const Shared& op : cancelled) Complete(*op, -ECANCELED, 0);
  // For example, an ALL cancel that catches three operations completes with 3. One without ALL
  // completes with 0, and one that catches nothing completes with ENOENT.
  Complete(*entry, cancelled.empty() ? -ENOENT : all ? static_cast<int>(cancelled.size()) : 0, 0);
}

// What the kernel posts for an armed receive: the client's bytes in a free buffer, the end
// (0, and the receive is over), a reset, or ENOBUFS (over too) when no buffer is free. A
// receive that is not multishot is over after one buffer; a multishot one goes on while there
// are bytes and buffers, as the kernel's does before the owner sees any of it.
bool TestRing::Deliver(Client& client) {
  if (!client.receive_) return false;
  // A reset wins over any bytes still queued.
  if (client.reset_) {
    Finish(client.receive_, -ECONNRESET);
    return true;
  }
  if (client.input_.empty()) {
    // The end is reported only once all input has been delivered.
    if (!client.ended_) return false;
    Finish(client.receive_, 0);
    return true;
  }
  while (client.receive_ && !client.input_.empty()) {
    const auto free = std::find(lent_.begin(), lent_.end(), false);
    if (free == lent_.end()) {
      ++out_of_buffers;
      Finish(client.receive_, -ENOBUFS);
      break;
    }
    const auto id = static_cast<unsigned>(free - lent_.begin());
    // For example, with receive_size 3 and input "hello", the first completion carries "hel" with
    // SOCK_NONEMPTY set. A multishot receive then carries "lo" in another buffer.
    const std::size_t size = std::min({client.input_.size(), client.receive_size, kReadSize});
    std::memcpy(buffers_[id].data(), client.input_.data(), size);
    client.input_.erase(0, size);
    *free = true;
    ++buffers_out_;
    ++buffered;
    const Shared receive = client.receive_;
    const bool more = (receive->sqe->ioprio & IORING_RECV_MULTISHOT) != 0;
    // A single-shot receive is cleared before completing, so the owner may arm a new one inside
    // Completed.
    if (!more) client.receive_ = nullptr;
    Complete(*receive, static_cast<int>(size),
             (more ? IORING_CQE_F_MORE : 0) | (client.input_.empty() ? 0 : IORING_CQE_F_SOCK_NONEMPTY) |
                 IORING_CQE_F_BUFFER | (id << IORING_CQE_BUFFER_SHIFT));
  }
  return true;
}

bool TestRing::CompleteSend(Client& client) {
  // One send per call. sends_left at its maximum means no limit; at 0, or with sends_wait set,
  // sends stay queued.
  if (client.sends_wait || client.sends_left == 0 || client.sends_.empty()) return false;
  if (client.sends_left != std::numeric_limits<std::size_t>::max()) --client.sends_left;
  const Shared send = std::move(client.sends_.front());
  client.sends_.pop_front();
  const std::string_view bytes(reinterpret_cast<const char*>(send->sqe->addr), send->sqe->len);
  if (client.reset_) {
    Complete(*send, -ECONNRESET, 0);
  } else if (client.Shut()) {
    Complete(*send, -EPIPE, 0);  // the session's side of the socket was shut
  } else {
    // A partial send is reported as such. For example, with send_size 4 a 10-byte send puts 4
    // bytes in written and completes with 4.
    const std::size_t size = std::min(bytes.size(), client.send_size);
    client.written.append(bytes.substr(0, size));
    Complete(*send, static_cast<int>(size), 0);
  }
  return true;
}

TestRing::Client* TestRing::Resolve(int fd) const {
  struct stat status {};
  // A number that no longer names an open file resolves to no client.
  if (::fstat(fd, &status) != 0) return nullptr;
  for (const auto& client : clients_) {
    if (client->socket_ == status.st_ino) return client.get();
  }
  return nullptr;
}

// These operations name a socket by descriptor number; a cancel does so only with the FD flag.
bool TestRing::ByNumber(const io_uring_sqe& sqe) {
  switch (sqe.opcode) {
    case IORING_OP_RECV:
    case IORING_OP_SEND:
    case IORING_OP_SHUTDOWN:
    case IORING_OP_CLOSE: return true;
    case IORING_OP_ASYNC_CANCEL: return (sqe.cancel_flags & IORING_ASYNC_CANCEL_FD) != 0;
    default: return false;
  }
}

// The socket an operation acts on, or the one its owner's (or its target's) operations act on.
const TestRing::Client* TestRing::Attributed(const Entry& entry) const {
  const io_uring_sqe& sqe = *entry.sqe;
  // An entered operation keeps the socket recorded at entry; a still-queued one is resolved now.
  if (ByNumber(sqe)) return entry.entered ? entry.target : Resolve(sqe.fd);
  const auto of = [this](const RingOwner* owner) -> const Client* {
    const auto found = owners_.find(owner);
    return found == owners_.end() ? nullptr : found->second;
  };
  if (entry.owner != nullptr) return of(entry.owner);
  // A cancel by tag, or a timeout remove, is attributed through the owner encoded in addr.
  if (sqe.opcode == IORING_OP_ASYNC_CANCEL || sqe.opcode == IORING_OP_TIMEOUT_REMOVE) return of(OwnerOf(sqe.addr));
  return nullptr;
}

bool TestRing::Holds(const Client& client) const {
  const auto of = [&](const Shared& entry) { return Attributed(*entry) == &client; };
  const auto any = [&](const auto& entries) { return std::any_of(entries.begin(), entries.end(), of); };
  // Every queue an entry may wait in is searched: queued, held, timers, and each client's receive
  // and sends.
  if (any(submitted_) || any(held_) || any(timers_)) return true;
  return std::any_of(clients_.begin(), clients_.end(),
                     [&](const auto& c) { return (c->receive_ && of(c->receive_)) || any(c->sends_); });
}

void TestRing::Complete(const Entry& entry, int result, unsigned flags) {
  // An entry without an owner completes silently.
  if (entry.owner != nullptr) entry.owner->Completed(entry.operation, result, flags);
}

void TestRing::Finish(Shared& slot, int result) {
  const Shared entry = std::exchange(slot, nullptr);
  Complete(*entry, result, 0);
}

}  // namespace http::testing
