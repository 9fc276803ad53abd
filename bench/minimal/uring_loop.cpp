// The io_uring loop: a ring per thread, multishot accept on the thread's own listener,
// multishot receives into one provided buffer ring for all of the thread's connections, and
// replies as send submissions. Whatever the completions of a turn ask for is queued and goes
// to the kernel with the next turn's one io_uring_enter, which also waits.

#include <liburing.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>

#include "bench/minimal/connections.hpp"
#include "bench/minimal/loop.hpp"
#include "internal/process/descriptor.hpp"

namespace minimal {
namespace {

constexpr unsigned kSubmissions = 1024;
constexpr unsigned kCompletions = 8192;  // multishot operations post many a submission
// 512 KiB of input for every connection of the loop: a buffer goes back to the kernel as soon
// as its completion is read, so only what arrived in one turn holds any.
constexpr unsigned kBufferCount = 256;
constexpr unsigned kBufferSize = 2048;
constexpr std::uint16_t kBufferGroup = 0;

// What a completion is for. The loop's own operations have small numbers; a connection's
// carry its address with the operation in the low bits.
constexpr std::uint64_t kAcceptTag = 1;
constexpr std::uint64_t kRestTag = 2;  // the listener's rest after accept failed is over
constexpr std::uint64_t kStopTag = 3;
enum Operation : std::uint64_t { kReceive = 0, kSend = 1, kCancel = 2 };
constexpr std::uint64_t kOperationBits = 7;

// When accept fails for want of descriptors or memory, the listener rests this long.
constexpr __kernel_timespec kAcceptRest{.tv_sec = 0, .tv_nsec = 100'000'000};

struct Connection : Peer {
  using Peer::Peer;

  // The operations in flight: the connection lives until none is.
  bool receiving = false;  // a multishot receive, until its last completion
  bool sending = false;
  bool cancelling = false;  // of the receive, to pause it or to end the connection
  bool failed = false;
};
static_assert(alignof(Connection) > kOperationBits);

std::uint64_t Tag(Connection& c, Operation operation) { return reinterpret_cast<std::uint64_t>(&c) | operation; }

class Ring {
 public:
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    if (ready_) io_uring_queue_exit(&ring_);
  }

  [[nodiscard]] Outcome<void> Set(unsigned entries, io_uring_params& params) {
    const int r = io_uring_queue_init_params(entries, &ring_, &params);
    if (r < 0) return SystemFailure("io_uring_queue_init_params", -r);
    ready_ = true;
    return {};
  }
  io_uring* get() { return &ring_; }

 private:
  io_uring ring_{};
  bool ready_ = false;
};

class Mapping {
 public:
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (address_ != MAP_FAILED) ::munmap(address_, size_);
  }

  [[nodiscard]] Outcome<void> Map(std::size_t size) {
    address_ = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (address_ == MAP_FAILED) return SystemFailure("mmap");
    size_ = size;
    return {};
  }
  void* get() const { return address_; }

 private:
  void* address_ = MAP_FAILED;
  std::size_t size_ = 0;
};

class UringLoop final : public Loop {
 public:
  UringLoop(int listener, int stop) : listener_(listener), stop_(stop) {}

  [[nodiscard]] Outcome<void> Set() {
    io_uring_params params{};
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_CQSIZE;
    params.cq_entries = kCompletions;
    auto set = ring_.Set(kSubmissions, params);
    if (!set && set.error().error == EINVAL) {
      // Kernels before 6.1 refuse one flag or both: the ring then runs the work of its
      // completions at any time, not only when this thread asks for them.
      static std::atomic<bool> told = false;
      if (!told.exchange(true)) std::fputs("minimal_server: io_uring without DEFER_TASKRUN\n", stderr);
      params = {};
      params.flags = IORING_SETUP_CQSIZE;
      params.cq_entries = kCompletions;
      set = ring_.Set(kSubmissions, params);
    }
    if (!set) return set;

    if (auto mapped = buffer_ring_memory_.Map(kBufferCount * sizeof(io_uring_buf)); !mapped) return mapped;
    io_uring_buf_reg registration{};
    registration.ring_addr = reinterpret_cast<std::uint64_t>(buffer_ring_memory_.get());
    registration.ring_entries = kBufferCount;
    registration.bgid = kBufferGroup;
    if (const int r = io_uring_register_buf_ring(ring_.get(), &registration, 0); r < 0) {
      return SystemFailure("io_uring_register_buf_ring", -r);
    }
    buffer_ring_ = static_cast<io_uring_buf_ring*>(buffer_ring_memory_.get());
    io_uring_buf_ring_init(buffer_ring_);
    for (unsigned id = 0; id < kBufferCount; ++id) Recycle(id);
    PublishRecycled();

    ArmAccept();
    io_uring_sqe* const watch = Submission();
    io_uring_prep_poll_add(watch, stop_, POLLIN);
    io_uring_sqe_set_data64(watch, kStopTag);
    return {};
  }

  Outcome<void> Run() override {
    for (;;) {
      const int r = io_uring_submit_and_wait(ring_.get(), 1);
      if (r < 0 && r != -EINTR && r != -EAGAIN && r != -EBUSY) return SystemFailure("io_uring_enter", -r);
      bool stopping = false;
      unsigned head = 0;
      unsigned seen = 0;
      io_uring_cqe* completion = nullptr;
      io_uring_for_each_cqe(ring_.get(), head, completion) {
        ++seen;
        stopping = !Complete(*completion) || stopping;
      }
      io_uring_cq_advance(ring_.get(), seen);
      PublishRecycled();
      if (stopping) return {};
    }
  }

 private:
  // A free submission entry, handing the full queue to the kernel first if need be.
  io_uring_sqe* Submission() {
    io_uring_sqe* sqe = io_uring_get_sqe(ring_.get());
    while (sqe == nullptr) {
      io_uring_submit(ring_.get());
      sqe = io_uring_get_sqe(ring_.get());
    }
    return sqe;
  }

  char* Buffer(unsigned id) { return input_.get() + std::size_t{id} * kBufferSize; }

  void Recycle(unsigned id) {
    io_uring_buf_ring_add(buffer_ring_, Buffer(id), kBufferSize, static_cast<unsigned short>(id),
                          io_uring_buf_ring_mask(kBufferCount), static_cast<int>(recycled_++));
  }
  void PublishRecycled() {
    if (recycled_ == 0) return;
    io_uring_buf_ring_advance(buffer_ring_, static_cast<int>(recycled_));
    recycled_ = 0;
  }

  void ArmAccept() {
    io_uring_sqe* const sqe = Submission();
    io_uring_prep_multishot_accept(sqe, listener_, nullptr, nullptr, SOCK_CLOEXEC);
    io_uring_sqe_set_data64(sqe, kAcceptTag);
  }

  void ArmReceive(Connection& c) {
    io_uring_sqe* const sqe = Submission();
    io_uring_prep_recv_multishot(sqe, c.socket.get(), nullptr, 0, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = kBufferGroup;
    io_uring_sqe_set_data64(sqe, Tag(c, kReceive));
    c.receiving = true;
  }

  void CancelReceive(Connection& c) {
    io_uring_sqe* const sqe = Submission();
    io_uring_prep_cancel64(sqe, Tag(c, kReceive), 0);
    io_uring_sqe_set_data64(sqe, Tag(c, kCancel));
    c.cancelling = true;
  }

  void Send(Connection& c) {
    const auto bytes = c.replies.Next();
    io_uring_sqe* const sqe = Submission();
    io_uring_prep_send(sqe, c.socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    io_uring_sqe_set_data64(sqe, Tag(c, kSend));
    c.sending = true;
  }

  // False when the loop is to stop.
  bool Complete(const io_uring_cqe& completion) {
    const std::uint64_t tag = completion.user_data;
    switch (tag) {
      case kStopTag: return false;
      case kAcceptTag: Accepted(completion); return true;
      case kRestTag: ArmAccept(); return true;
      default: break;
    }
    auto& c = *reinterpret_cast<Connection*>(tag & ~kOperationBits);
    switch (static_cast<Operation>(tag & kOperationBits)) {
      case kReceive: Received(c, completion); break;
      case kSend:
        c.sending = false;
        if (completion.res >= 0) {
          c.replies.Sent(static_cast<std::size_t>(completion.res));
        } else {
          c.failed = true;
        }
        break;
      case kCancel: c.cancelling = false; break;
    }
    Update(c);
    return true;
  }

  void Accepted(const io_uring_cqe& completion) {
    if (completion.res >= 0) {
      if (Connection* const connection = connections_.Add(process::Descriptor(completion.res))) {
        ArmReceive(*connection);
      }
    }
    if (completion.flags & IORING_CQE_F_MORE) return;
    if (completion.res < 0 && completion.res != -ECONNABORTED && completion.res != -EINTR) {
      // The kernel only reads the time, when the entry is submitted.
      io_uring_sqe* const sqe = Submission();
      io_uring_prep_timeout(sqe, const_cast<__kernel_timespec*>(&kAcceptRest), 0, 0);
      io_uring_sqe_set_data64(sqe, kRestTag);
    } else {
      ArmAccept();
    }
  }

  void Received(Connection& c, const io_uring_cqe& completion) {
    if (completion.flags & IORING_CQE_F_BUFFER) {
      const unsigned id = completion.flags >> IORING_CQE_BUFFER_SHIFT;
      if (completion.res > 0) {
        c.replies.Owe(c.requests.Feed({Buffer(id), static_cast<std::size_t>(completion.res)}));
      }
      Recycle(id);
    }
    if (completion.res == 0) {
      c.ended = true;
    } else if (completion.res < 0 && completion.res != -ENOBUFS && completion.res != -ECANCELED) {
      c.failed = true;
    }
    // Without MORE the receive is over: the buffers ran out, it was cancelled, or the peer is done.
    if (!(completion.flags & IORING_CQE_F_MORE)) c.receiving = false;
  }

  // Queues what the connection needs next, or ends it once nothing of it is in flight.
  void Update(Connection& c) {
    if (c.failed || (c.ended && c.replies.Idle())) {
      if (c.receiving && !c.cancelling) CancelReceive(c);
      if (!c.receiving && !c.sending && !c.cancelling) connections_.Remove(&c);
      return;
    }
    if (!c.sending && !c.replies.Idle()) Send(c);
    if (c.replies.Backlogged()) {
      if (c.receiving && !c.cancelling) CancelReceive(c);
    } else if (!c.receiving && !c.cancelling && !c.ended) {
      ArmReceive(c);
    }
  }

  const int listener_;
  const int stop_;
  std::unique_ptr<char[]> input_ = std::make_unique_for_overwrite<char[]>(std::size_t{kBufferCount} * kBufferSize);
  Mapping buffer_ring_memory_;
  io_uring_buf_ring* buffer_ring_ = nullptr;
  unsigned recycled_ = 0;  // buffers given back in this turn, not yet visible to the kernel
  Connections<Connection> connections_;
  // Last, so that it goes first: no operation outlives the memory it reads or writes.
  Ring ring_;
};

}  // namespace

Outcome<std::unique_ptr<Loop>> MakeUringLoop(int listener, int stop) {
  auto loop = std::make_unique<UringLoop>(listener, stop);
  if (auto set = loop->Set(); !set) return set.error();
  return std::unique_ptr<Loop>(std::move(loop));
}

}  // namespace minimal
