#pragma once

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string_view>

namespace process {

// Writes `text` to `fd` in one unbuffered write whose outcome nobody examines. A standard
// output or error whose reader has gone must not end the process: SIGPIPE is held back for
// the write, and the one it raised is taken off this thread before the mask is restored.
inline void WriteUnchecked(int fd, std::string_view text) {
  sigset_t pipe_signal;
  sigset_t previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  if (::write(fd, text.data(), text.size()) < 0 && errno == EPIPE) {
    const timespec no_wait{};
    sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace process
