#pragma once

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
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

// Writes `text`, whole lines, to standard error as WriteUnchecked does, at error priority
// where that is a journal stream: there each line begins with "<3>", which journald takes
// for the priority and drops. Elsewhere the text goes unchanged.
void WriteErrorLines(std::string_view text) noexcept;

// Its parts, apart for tests. Whether `fd` is the journal stream that `journal_stream`,
// the value of JOURNAL_STREAM ("DEVICE:INODE", which systemd sets for a unit whose output
// goes to the journal), names: a descriptor dup'ed or inherited elsewhere, or a variable
// left over from a parent, names another file, and the text is then taken as it is.
bool IsJournalStream(int fd, const char* journal_stream);
// `text` with "<priority>" at the start of each of its lines.
std::string WithPriority(std::string_view text, int priority);

}  // namespace process
