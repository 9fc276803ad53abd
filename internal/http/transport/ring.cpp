#include "internal/http/transport/ring.hpp"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <new>

namespace http {
namespace {

constexpr unsigned kSubmissions = 1024;
constexpr unsigned kCompletions = 8192;  // a multishot operation posts many for one submission
constexpr std::uint64_t kOperationBits = kRingOperations - 1;
constexpr std::size_t kBuffersSize = std::size_t{Ring::kBufferCount} * Ring::kBufferSize;

std::atomic<std::uint64_t> unexpected_completions{0};

boost::system::error_code SystemError(int error) { return {error, boost::system::system_category()}; }

}  // namespace

boost::system::result<std::unique_ptr<Ring>> Ring::Make() noexcept {
  std::unique_ptr<Ring> ring;
  try {
    ring = std::make_unique<Ring>(Key{});
  } catch (const std::bad_alloc&) {
    return SystemError(ENOMEM);
  }
  void* const buffers = ::mmap(nullptr, kBuffersSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (buffers == MAP_FAILED) return SystemError(errno);
  ring->buffers_ = buffers;
  io_uring_params params{};
  // Only the loop's thread submits, and the kernel runs the work of its completions when
  // that thread waits (6.1 on): the ring is enabled by that thread.
  params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_R_DISABLED |
                 IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL;
  params.cq_entries = kCompletions;
  if (const int r = io_uring_queue_init_params(kSubmissions, &ring->ring_, &params); r < 0) return SystemError(-r);
  ring->ready_ = true;
  // Without these the receive would be a system call of its own, or need a buffer per
  // connection: the epoll transport serves better then.
  if ((params.features & (IORING_FEAT_NODROP | IORING_FEAT_FAST_POLL)) !=
      (IORING_FEAT_NODROP | IORING_FEAT_FAST_POLL)) {
    return SystemError(EOPNOTSUPP);
  }

  const std::size_t size = kBufferCount * sizeof(io_uring_buf);
  void* const memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return SystemError(errno);
  ring->buffer_ring_memory_ = memory;
  io_uring_buf_reg registration{};
  registration.ring_addr = reinterpret_cast<std::uint64_t>(memory);
  registration.ring_entries = kBufferCount;
  registration.bgid = kBufferGroup;
  if (const int r = io_uring_register_buf_ring(&ring->ring_, &registration, 0); r < 0) return SystemError(-r);
  ring->buffer_ring_ = static_cast<io_uring_buf_ring*>(memory);
  io_uring_buf_ring_init(ring->buffer_ring_);
  for (unsigned id = 0; id < kBufferCount; ++id) ring->Give(id);
  io_uring_buf_ring_advance(ring->buffer_ring_, static_cast<int>(std::exchange(ring->given_, 0)));
  return ring;
}

// No io_uring (ENOSYS), refused by kernel.io_uring_disabled or a seccomp filter (EPERM),
// or a kernel without the flags, features or operations above (EINVAL, EOPNOTSUPP).
bool Ring::Unavailable(const boost::system::error_code& error) noexcept {
  if (error.category() != boost::system::system_category()) return false;
  switch (error.value()) {
    case ENOSYS:
    case EPERM:
    case EACCES:
    case EINVAL:
    case EOPNOTSUPP: return true;
    default: return false;
  }
}

Ring::~Ring() {
  // The ring goes first: no operation outlives the memory it reads or writes.
  if (ready_) io_uring_queue_exit(&ring_);
  if (buffer_ring_memory_ != nullptr) ::munmap(buffer_ring_memory_, kBufferCount * sizeof(io_uring_buf));
  if (buffers_ != nullptr) ::munmap(buffers_, kBuffersSize);
}

// Debian's liburing 2.3 declares io_uring_enable_rings but does not export it.
boost::system::error_code Ring::Enable() noexcept {
  if (::syscall(__NR_io_uring_register, ring_.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0) < 0) {
    return SystemError(errno);
  }
  return {};
}

io_uring_sqe* Ring::Entry() noexcept {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
  while (sqe == nullptr) {
    io_uring_submit(&ring_);
    sqe = io_uring_get_sqe(&ring_);
  }
  return sqe;
}

io_uring_sqe* Ring::Submission(RingOwner& owner, unsigned operation) noexcept {
  io_uring_sqe* const sqe = Entry();
  io_uring_sqe_set_data64(sqe, Tag(owner, operation));
  return sqe;
}

void Ring::Unexpected() noexcept {
  unexpected_completions.fetch_add(1, std::memory_order_relaxed);
  assert(!"a ring completion no operation waited for, or a result only a fault gives");
}

std::uint64_t Ring::UnexpectedCompletions() noexcept { return unexpected_completions.load(std::memory_order_relaxed); }

boost::system::error_code Ring::Turn() noexcept {
  // Between turns every buffer the kernel filled has been handed over and given back, and the
  // kernel fills one only while this thread waits in io_uring_enter (deferred task work).
  if (std::exchange(release_buffers_, false)) ::madvise(buffers_, kBuffersSize, MADV_DONTNEED);
  const unsigned returned = std::exchange(given_, 0);
  if (returned != 0) io_uring_buf_ring_advance(buffer_ring_, static_cast<int>(returned));
  // Receives that found no buffer go on now, as many as there are buffers back.
  buffer_waiters_.Wake(returned, [](std::uint64_t tag) {
    reinterpret_cast<RingOwner*>(tag & ~kOperationBits)->Completed(static_cast<unsigned>(tag & kOperationBits), 0, 0);
  });
  if (const int r = io_uring_submit_and_wait(&ring_, 1); r < 0 && r != -EINTR && r != -EAGAIN && r != -EBUSY) {
    return SystemError(-r);
  }
  unsigned head = 0;
  unsigned seen = 0;
  io_uring_cqe* completion = nullptr;
  io_uring_for_each_cqe(&ring_, head, completion) {
    ++seen;
    const std::uint64_t tag = completion->user_data;
    if (tag == 0) {  // no owner: nothing may have been submitted so
      Unexpected();
      continue;
    }
    auto* const owner = reinterpret_cast<RingOwner*>(tag & ~kOperationBits);
    // Copied out first: the owner may queue submissions, and a full queue is submitted.
    const int result = completion->res;
    const unsigned flags = completion->flags;
    owner->Completed(static_cast<unsigned>(tag & kOperationBits), result, flags);
  }
  io_uring_cq_advance(&ring_, seen);
  return {};
}

std::string_view Ring::Received(int result, unsigned flags) const noexcept {
  if (result <= 0 || (flags & IORING_CQE_F_BUFFER) == 0) return {};
  return {Buffer(flags >> IORING_CQE_BUFFER_SHIFT), static_cast<std::size_t>(result)};
}

void Ring::Recycle(unsigned flags) noexcept {
  if (flags & IORING_CQE_F_BUFFER) Give(flags >> IORING_CQE_BUFFER_SHIFT);
}

void Ring::Give(unsigned id) noexcept {
  io_uring_buf_ring_add(buffer_ring_, Buffer(id), kBufferSize, static_cast<unsigned short>(id),
                        io_uring_buf_ring_mask(kBufferCount), static_cast<int>(given_++));
}

}  // namespace http
