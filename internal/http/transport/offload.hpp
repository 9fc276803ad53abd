#pragma once

#include <memory>
#include <stop_token>

#include "internal/http/protocol/conversation.hpp"
#include "internal/http/transport/event_loop.hpp"
#include "internal/process/task.hpp"

namespace http {

// A connection's deferred work (Conversation::Deferred) while it runs on the job queue: it
// stops when the connection asks (the client went), and when serving ends
// (EventLoop::StopJobs).
class OffloadedWork {
 public:
  // Hands the conversation's work to the job queue; `done` then runs on `loop`, which the
  // job reaches through its mailbox. False when the work cannot be queued (memory ran out,
  // or the queue has no thread): the caller runs it itself (RunHere).
  template <class Done>
  [[nodiscard]] bool Start(EventLoop& loop, Conversation& conversation, Done done) noexcept {
    try {
      stop_ = std::stop_source();
      with_loop_ = std::make_unique<std::stop_callback<StopWork>>(loop.JobsStopToken(), StopWork{&stop_});
      if (Queue(loop, conversation, process::Task(std::move(done)))) return true;
    } catch (...) {  // no memory to hand it on
    }
    with_loop_.reset();
    return false;
  }
  // Runs the work on the loop's thread, as a handler that does not defer would.
  void RunHere(Conversation& conversation) noexcept;
  // On the loop, once `done` has run.
  void Finished() noexcept {
    with_loop_.reset();
    stop_ = std::stop_source(std::nostopstate);
  }
  void Stop() noexcept { stop_.request_stop(); }

 private:
  bool Queue(EventLoop& loop, Conversation& conversation, process::Task done) noexcept;

  struct StopWork {
    std::stop_source* work;
    void operator()() const noexcept { work->request_stop(); }
  };

  // Both are made for each piece of work and dropped after it: an idle connection holds
  // neither (a stop source made by default allocates its state).
  std::stop_source stop_{std::nostopstate};
  std::unique_ptr<std::stop_callback<StopWork>> with_loop_;
};

}  // namespace http
