#include "internal/http/transport/event_loop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/bind_allocator.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <new>
#include <system_error>
#include <utility>

#include "internal/process/job_queue.hpp"
#include "internal/process/memory.hpp"

namespace http {
namespace {

namespace asio = boost::asio;

// The heaps are trimmed once this long has passed without a connection closing, after any
// closed, whichever their loop and however few: a burst costs one trim, not one per
// connection, and while connections keep coming and going their memory is not given back
// only to be taken (and faulted in) again, but for one trim every kTrimDelays of it. What
// closed connections held (their replies, their input) is back with the system within a few
// seconds of quiet.
constexpr auto kTrimDelay = std::chrono::seconds(1);
constexpr unsigned kTrimDelays = 10;
// The same on the ring, which reads the time when the timer is submitted.
constexpr __kernel_timespec kTrimTimespec = KernelTime(kTrimDelay);

enum LoopOperation : unsigned { kMailRead, kTrimTimer };

}  // namespace

boost::system::result<std::unique_ptr<EventLoop>> EventLoop::Make(Transport transport) noexcept {
  try {
    auto loop = std::make_unique<EventLoop>(Key{});
    if (transport == Transport::kUring) {
      auto ring = Ring::Make();
      if (!ring) return ring.error();
      loop->ring_ = std::move(*ring);
      const int fd = ::eventfd(0, EFD_CLOEXEC);
      if (fd < 0) return boost::system::error_code(errno, boost::system::system_category());
      loop->mail_fd_ = fd;
      loop->WaitForMail();
      return loop;
    }
    // The first descriptor object makes the loop's reactor (its epoll, its own eventfd and
    // timerfd), and throws if it cannot.
    loop->mail_signal_.emplace(loop->context_);
    loop->trim_timer_.emplace(loop->context_);
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return boost::system::error_code(errno, boost::system::system_category());
    boost::system::error_code ec;
    if (loop->mail_signal_->assign(fd, ec); ec) {
      ::close(fd);
      return ec;
    }
    loop->mail_fd_ = fd;
    // From now on mail is read whenever the loop's context runs (Run, or a test's poll).
    loop->WaitForMail();
    return loop;
  } catch (const boost::system::system_error& e) {
    return e.code();
  } catch (const std::system_error& e) {
    return boost::system::error_code(e.code());
  } catch (const std::bad_alloc&) {
    return make_error_code(boost::system::errc::not_enough_memory);
  } catch (...) {
    return make_error_code(boost::system::errc::resource_unavailable_try_again);
  }
}

EventLoop::EventLoop(Key) : context_(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE) {}

EventLoop::~EventLoop() {
  mail_.clear();  // tasks not run yet may hold sessions, which need the loop whole to end
  trim_timer_.reset();
  mail_signal_.reset();
  ring_.reset();
  if (!mail_signal_ && mail_fd_ >= 0) ::close(mail_fd_);
}

boost::system::error_code EventLoop::Run() {
  if (!ring_) {
    context_.run();
    return {};
  }
  if (auto ec = ring_->Enable()) return ec;
  // Under the ordinary policy: SCHED_BATCH, which spares wake-ups where the loop shares its
  // CPUs with its clients, made requests beside attacks wait for the scheduler's tick, 5 to 18
  // times longer at the median (README, "Benchmarks").
  while (!halted_) {
    if (auto ec = ring_->Turn()) return ec;
  }
  return {};
}

void EventLoop::Halt() noexcept {
  if (ring_) {
    halted_ = true;
  } else {
    context_.stop();
  }
}

void EventLoop::Completed(unsigned operation, int result, unsigned) noexcept {
  if (operation == kTrimTimer) {
    // -ETIME: the time has come; nothing cancels this timer.
    if (result != -ETIME) ring_->Unexpected();
    return TrimIfQuiet();
  }
  // The read took the eventfd's count; it fails only as the loop goes, whose completions
  // are not read any more.
  if (result != sizeof mail_count_) return ring_->Unexpected();
  ReadMail();
}

void EventLoop::WaitForMail() {
  if (ring_) {
    io_uring_prep_read(ring_->Submission(*this, kMailRead), mail_fd_, &mail_count_, sizeof mail_count_, 0);
    return;
  }
  mail_signal_->async_wait(
      asio::posix::stream_descriptor::wait_read,
      asio::bind_allocator(HandlerAllocator<void>(mail_memory_), [this](boost::system::error_code ec) {
        if (!ec) ReadMail();
      }));
}

void EventLoop::ReadMail() {
  if (!ring_) {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(mail_fd_, &count, sizeof count);
  }
  std::vector<process::Task> tasks;
  bool stopping = false;
  {
    const std::lock_guard lock(mail_mutex_);
    tasks.swap(mail_);
    stopping = stopping_;
  }
  for (auto& task : tasks) task();
  if (stopping) return Halt();
  WaitForMail();
}

bool EventLoop::Mail(process::Task& task) noexcept {
  try {
    const std::lock_guard lock(mail_mutex_);
    mail_.push_back(std::move(task));  // moves only once the room is there
  } catch (...) {
    return false;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(mail_fd_, &one, sizeof one);
  return true;
}

void EventLoop::Stop() noexcept {
  {
    const std::lock_guard lock(mail_mutex_);
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(mail_fd_, &one, sizeof one);
}

void EventLoop::JobStarted() noexcept {
  const std::lock_guard lock(jobs_mutex_);
  ++jobs_;
}

void EventLoop::JobEnded() noexcept {
  {
    const std::lock_guard lock(jobs_mutex_);
    --jobs_;
  }
  jobs_ended_.notify_all();
}

std::size_t EventLoop::JobsRunning() {
  const std::lock_guard lock(jobs_mutex_);
  return jobs_;
}

void EventLoop::StopJobs() noexcept {
  jobs_stop_.request_stop();
  std::unique_lock lock(jobs_mutex_);
  jobs_ended_.wait(lock, [this] { return jobs_ == 0; });
}

void EventLoop::ConnectionClosed() noexcept {
  --connections_;
  closed_lately_ = true;
  if (!trim_pending_) ArmTrim();
}

void EventLoop::ArmTrim() noexcept {
  closed_lately_ = false;
  if (ring_) {
    io_uring_prep_timeout(ring_->Submission(*this, kTrimTimer), const_cast<__kernel_timespec*>(&kTrimTimespec), 0, 0);
    trim_pending_ = true;
    return;
  }
  if (!trim_timer_) return;
  try {
    trim_timer_->expires_after(kTrimDelay);
    trim_timer_->async_wait(
        asio::bind_allocator(HandlerAllocator<void>(trim_memory_), [this](boost::system::error_code ec) {
          if (!ec) TrimIfQuiet();
        }));
    trim_pending_ = true;
  } catch (...) {  // no trim this time; the next closed connection tries again
  }
}

void EventLoop::TrimIfQuiet() noexcept {
  trim_pending_ = false;
  if (closed_lately_ && ++trim_delays_ < kTrimDelays) return ArmTrim();  // not quiet yet
  trim_delays_ = 0;
  Trim();
}

// What closed connections freed lies in the allocator's heaps, resident, between what the
// open ones still hold; the allocator gives it back only when told to.
void EventLoop::Trim() {
  trim_pending_ = false;
  ++trims_;
  storage_.Release();
  if (ring_) ring_->ReleaseBuffers();
  process::ReturnFreeMemory();
  // The replies of long requests were built on the job threads, in their heaps.
  process::JobQueue::Shared().ReturnFreeMemory();
}

}  // namespace http
