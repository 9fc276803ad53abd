#include "internal/http/event_loop.hpp"

#include <malloc.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/bind_allocator.hpp>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>

namespace http {
namespace {

namespace asio = boost::asio;

// The heaps are trimmed once this many connections have closed since the last time, a
// little later, so that a burst that ends costs one trim, not one per connection.
constexpr std::size_t kTrimAfterClosed = 512;
constexpr auto kTrimDelay = std::chrono::milliseconds(200);

int MakeEventFd() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return fd;
}

}  // namespace

EventLoop::EventLoop() : context_(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE) {
  mail_signal_.emplace(context_, MakeEventFd());
  trim_timer_.emplace(context_);
}

EventLoop::~EventLoop() {
  mail_.clear();  // tasks not run yet may hold sessions, which need the loop whole to end
  trim_timer_.reset();
  mail_signal_.reset();
}

void EventLoop::Run() {
  WaitForMail();
  context_.run();
}

void EventLoop::WaitForMail() {
  mail_signal_->async_wait(
      asio::posix::stream_descriptor::wait_read,
      asio::bind_allocator(HandlerAllocator<void>(mail_memory_), [this](boost::system::error_code ec) {
        if (!ec) ReadMail();
      }));
}

void EventLoop::ReadMail() {
  std::uint64_t count = 0;
  [[maybe_unused]] const auto read = ::read(mail_signal_->native_handle(), &count, sizeof count);
  std::vector<std::function<void()>> tasks;
  bool stopping = false;
  {
    const std::lock_guard lock(mail_mutex_);
    tasks.swap(mail_);
    stopping = stopping_;
  }
  for (auto& task : tasks) task();
  if (stopping) return context_.stop();
  WaitForMail();
}

bool EventLoop::Post(std::function<void()> task) noexcept {
  try {
    const std::lock_guard lock(mail_mutex_);
    mail_.push_back(std::move(task));
  } catch (...) {
    return false;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(mail_signal_->native_handle(), &one, sizeof one);
  return true;
}

void EventLoop::Stop() noexcept {
  {
    const std::lock_guard lock(mail_mutex_);
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(mail_signal_->native_handle(), &one, sizeof one);
}

void EventLoop::ConnectionClosed() noexcept {
  --connections_;
  if (trim_pending_ || !trim_timer_ || high_mark_ - connections_ < kTrimAfterClosed) return;
  try {
    trim_timer_->expires_after(kTrimDelay);
    trim_timer_->async_wait(
        asio::bind_allocator(HandlerAllocator<void>(trim_memory_), [this](boost::system::error_code ec) {
          if (!ec) Trim();
        }));
    trim_pending_ = true;
  } catch (...) {  // no trim this time; the next closed connection tries again
  }
}

// What closed connections freed lies in the allocator's heaps, resident, between what the
// open ones still hold; the allocator gives it back only when told to.
void EventLoop::Trim() {
  trim_pending_ = false;
  high_mark_ = connections_;
  ::malloc_trim(0);
}

}  // namespace http
