#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/result.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "internal/http/protocol/loop_storage.hpp"
#include "internal/http/transport/handler_memory.hpp"
#include "internal/http/transport/ring.hpp"
#include "internal/process/task.hpp"

namespace http {

// How a loop waits for its sockets: Asio's epoll reactor (its io_context), or a ring of its
// own (Ring), on which its connections are UringSessions. The server decides once, at start.
enum class Transport { kEpoll, kUring };

// One event loop, run by one thread, with nothing in it locked: its io_context is told that
// no other thread touches it. Another thread reaches it only through Post, which locks
// the loop's mailbox and wakes the loop through an eventfd.
//
// It also owns what its connections share (LoopStorage) and counts them: once a little while
// has passed without any closing, what closed ones left free in the allocator's heaps is
// given back to the system.
//
// On the io_uring transport the io_context is left idle (it opens no descriptor then): the
// mailbox and the timer of the trim are operations on the loop's ring, which Run turns.
class EventLoop final : private RingOwner {
  struct Key {};

 public:
  // A loop with its descriptors (the reactor's or its ring's, and its mailbox's), or why
  // the system gave none: descriptors or memory ran out, or (Ring::Unavailable) the system
  // has no io_uring for it.
  [[nodiscard]] static boost::system::result<std::unique_ptr<EventLoop>> Make(
      Transport transport = Transport::kEpoll) noexcept;

  explicit EventLoop(Key);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& Context() { return context_; }
  LoopStorage& Storage() { return storage_; }
  // The loop's ring on the io_uring transport, nullptr on epoll.
  Ring* UringRing() { return ring_.get(); }

  // Runs until Stop, or until Halt. On the loop's own thread. On the io_uring transport it
  // returns early only when the ring fails, with that failure.
  [[nodiscard]] boost::system::error_code Run();
  // On the loop's own thread: Run returns once the work at hand is done.
  void Halt() noexcept;
  // From any thread: `task` runs on the loop. False when there was no memory for it; the
  // task is dropped then, and what it owns with it.
  template <class F>
  [[nodiscard]] bool Post(F task) noexcept {
    try {
      process::Task mail(std::move(task));
      return Mail(mail);
    } catch (...) {
      return false;
    }
  }
  // The same for a task made beforehand: it is moved into the mailbox only when there is
  // memory for it, and left as it was otherwise, to be posted again.
  [[nodiscard]] bool Mail(process::Task& task) noexcept;

  // Work that a connection of this loop hands to another thread (a long request) is
  // counted from JobStarted to JobEnded, which that thread calls once it has posted its
  // result back; the loop must outlive it. StopJobs asks every such job to stop (through
  // JobsStopToken) and waits until all have ended. From any thread.
  void JobStarted() noexcept;
  void JobEnded() noexcept;
  std::stop_token JobsStopToken() const { return jobs_stop_.get_token(); }
  std::size_t JobsRunning();
  void StopJobs() noexcept;
  // From any thread: Run returns once the loop has read its mail.
  void Stop() noexcept;

  // On the loop's thread, as connections come and go.
  void ConnectionOpened() noexcept { ++connections_; }
  void ConnectionClosed() noexcept;
  std::size_t Connections() const { return connections_; }
  // How many times the heaps were trimmed after connections closed.
  std::size_t Trims() const { return trims_; }

 private:
  void WaitForMail();
  void ReadMail();
  // The trim's timer: armed at a close, it trims once a whole delay has passed without one,
  // or, while they go on, after a few delays.
  void ArmTrim() noexcept;
  void TrimIfQuiet() noexcept;
  void Trim();
  // The completions of the mailbox's read and of the trim's timer on the ring.
  void Completed(unsigned operation, int result, unsigned flags) noexcept override;

  // Declared before the context, so that they outlive it: the connections and operations
  // still in it when it is destroyed end by coming here. The io objects are reset first.
  std::size_t connections_ = 0;
  std::size_t trims_ = 0;
  bool trim_pending_ = false;
  bool closed_lately_ = false;  // since the trim's timer was armed
  unsigned trim_delays_ = 0;    // the timer armed again since the first close, as closes went on
  HandlerMemory<> trim_memory_;
  HandlerMemory<> mail_memory_;
  std::mutex mail_mutex_;  // guards mail_ and stopping_: the one lock, between threads
  std::vector<process::Task> mail_;
  bool stopping_ = false;
  std::mutex jobs_mutex_;
  std::condition_variable jobs_ended_;
  std::size_t jobs_ = 0;
  std::stop_source jobs_stop_;
  LoopStorage storage_;
  int mail_fd_ = -1;              // the mailbox's eventfd, owned by mail_signal_ or, on a ring, by the loop
  std::uint64_t mail_count_ = 0;  // where the ring reads the eventfd's count
  bool halted_ = false;
  std::unique_ptr<Ring> ring_;  // the io_uring transport's: submissions refer to the members above

  boost::asio::io_context context_;
  std::optional<boost::asio::posix::stream_descriptor> mail_signal_;
  std::optional<boost::asio::steady_timer> trim_timer_;
};

}  // namespace http
