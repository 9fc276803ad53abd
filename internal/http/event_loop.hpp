#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/http/handler_memory.hpp"
#include "internal/http/loop_storage.hpp"

namespace http {

// One event loop, run by one thread, with nothing in it locked: its io_context is told that
// no other thread touches it. Another thread reaches it only through Post, which locks
// the loop's mailbox and wakes the loop through an eventfd.
//
// It also owns what its connections share (LoopStorage) and counts them: once many have
// closed, the memory they left free in the allocator's heaps is given back to the system.
class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& Context() { return context_; }
  LoopStorage& Storage() { return storage_; }

  // Runs until Stop. On the loop's own thread.
  void Run();
  // From any thread: `task` runs on the loop. False when there was no memory for it.
  [[nodiscard]] bool Post(std::function<void()> task) noexcept;
  // From any thread: Run returns once the loop has read its mail.
  void Stop() noexcept;

  // On the loop's thread, as connections come and go.
  void ConnectionOpened() noexcept {
    if (++connections_ > high_mark_) high_mark_ = connections_;
  }
  void ConnectionClosed() noexcept;
  std::size_t Connections() const { return connections_; }

 private:
  void WaitForMail();
  void ReadMail();
  void Trim();

  // Declared before the context, so that they outlive it: the connections and operations
  // still in it when it is destroyed end by coming here. The io objects are reset first.
  std::size_t connections_ = 0;
  std::size_t high_mark_ = 0;  // the most connections open at once since the heaps were last trimmed
  bool trim_pending_ = false;
  HandlerMemory<> trim_memory_;
  HandlerMemory<> mail_memory_;
  std::mutex mail_mutex_;  // guards mail_ and stopping_: the one lock, between threads
  std::vector<std::function<void()>> mail_;
  bool stopping_ = false;
  LoopStorage storage_;

  boost::asio::io_context context_;
  std::optional<boost::asio::posix::stream_descriptor> mail_signal_;
  std::optional<boost::asio::steady_timer> trim_timer_;
};

}  // namespace http
