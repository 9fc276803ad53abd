/*
 * Restores immediate ending on termination signals. For PID 1, where the default action is not
 * delivered, it installs a handler that exits at once.
 */
#include "internal/process/termination.hpp"

#include <signal.h>
#include <unistd.h>

namespace process {
namespace {

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Runs on whichever thread the signal lands on; _exit ends them all.
void EndAsTheSignalWould(int signal_number) { ::_exit(128 + signal_number); }

}  // namespace

void KeepDefaultTermination() noexcept {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(SIGTERM, &default_action, nullptr);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_UNBLOCK, &term, nullptr);

  if (::getpid() != 1) return;
  for (const int signal_number : kTerminationSignals) {
    struct sigaction current {};
    // A signal whose action cannot be read, or that the parent left ignored, keeps it. SIGTERM,
    // reset above, always gets the handler and exits with 143.
    if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction ending {};
    ending.sa_handler = EndAsTheSignalWould;
    sigemptyset(&ending.sa_mask);
    ::sigaction(signal_number, &ending, nullptr);
  }
}

}  // namespace process
