#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/result.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "internal/http/handler_memory.hpp"
#include "internal/http/loop_storage.hpp"

namespace http {

// A task for a loop's mailbox: any callable, moved in, run at most once. Unlike a
// std::function it may own what cannot be copied (a descriptor), and what it owns is
// released when it is dropped unrun.
class LoopTask {
 public:
  template <class F>
  explicit LoopTask(F f) : task_(std::make_unique<Model<F>>(std::move(f))) {}
  void operator()() { task_->Run(); }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void Run() = 0;
  };
  template <class F>
  struct Model final : Concept {
    explicit Model(F f) : f(std::move(f)) {}
    void Run() override { f(); }
    F f;
  };
  std::unique_ptr<Concept> task_;
};

// One event loop, run by one thread, with nothing in it locked: its io_context is told that
// no other thread touches it. Another thread reaches it only through Post, which locks
// the loop's mailbox and wakes the loop through an eventfd.
//
// It also owns what its connections share (LoopStorage) and counts them: once many have
// closed, the memory they left free in the allocator's heaps is given back to the system.
class EventLoop {
  struct Key {};

 public:
  // A loop with its descriptors (the reactor's and its mailbox's), or why the system gave
  // none: descriptors or memory ran out.
  [[nodiscard]] static boost::system::result<std::unique_ptr<EventLoop>> Make() noexcept;

  explicit EventLoop(Key);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& Context() { return context_; }
  LoopStorage& Storage() { return storage_; }

  // Runs until Stop. On the loop's own thread.
  void Run();
  // From any thread: `task` runs on the loop. False when there was no memory for it; the
  // task is dropped then, and what it owns with it.
  template <class F>
  [[nodiscard]] bool Post(F task) noexcept {
    try {
      return Mail(LoopTask(std::move(task)));
    } catch (...) {
      return false;
    }
  }
  // From any thread: Run returns once the loop has read its mail.
  void Stop() noexcept;

  // On the loop's thread, as connections come and go.
  void ConnectionOpened() noexcept {
    if (++connections_ > high_mark_) high_mark_ = connections_;
  }
  void ConnectionClosed() noexcept;
  std::size_t Connections() const { return connections_; }

 private:
  [[nodiscard]] bool Mail(LoopTask task) noexcept;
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
  std::vector<LoopTask> mail_;
  bool stopping_ = false;
  LoopStorage storage_;

  boost::asio::io_context context_;
  std::optional<boost::asio::posix::stream_descriptor> mail_signal_;
  std::optional<boost::asio::steady_timer> trim_timer_;
};

}  // namespace http
