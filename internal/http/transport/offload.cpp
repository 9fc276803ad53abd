/*
 * Runs a connection's deferred conversation work either on the shared job queue, with `done`
 * mailed back to the loop afterwards, or directly on the loop's own thread. Both paths pass the
 * work's stop token, so a stop request can end the work.
 */
#include "internal/http/transport/offload.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "internal/process/job_queue.hpp"

namespace http {

bool OffloadedWork::Queue(EventLoop& loop, Conversation& conversation, process::Task done) noexcept {
  try {
    loop.JobStarted();
    const bool queued = process::JobQueue::Shared().Submit(
        [&loop, &conversation, done = std::move(done), stop = stop_.get_token()]() mutable {
          conversation.RunDeferred(stop);
          // The connection waits for this whatever happens: memory for the mail comes back.
          while (!loop.Mail(done)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          loop.JobEnded();
        });
    if (queued) return true;
    // Not queued: the job count taken above is given back, and the caller runs the work itself.
    loop.JobEnded();
  } catch (...) {
  }
  return false;
}

void OffloadedWork::RunHere(Conversation& conversation) noexcept { conversation.RunDeferred(stop_.get_token()); }

}  // namespace http
