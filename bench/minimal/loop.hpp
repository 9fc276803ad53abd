#pragma once

#include <boost/system/result.hpp>
#include <cerrno>
#include <memory>
#include <string>

namespace minimal {

// A system call that failed, and what it was for: the one line the server prints about it.
struct Failure {
  std::string what;
  int error = 0;

  [[nodiscard]] std::string Describe() const;
};

// What failed just now, from errno (or from a call that returns minus the error).
[[nodiscard]] Failure SystemFailure(std::string what, int error = errno);

template <class T>
using Outcome = boost::system::result<T, Failure>;

// One thread's event loop: it accepts on its own listener and serves those connections until
// the stop descriptor (an eventfd shared by every loop) becomes readable.
class Loop {
 public:
  virtual ~Loop() = default;
  [[nodiscard]] virtual Outcome<void> Run() = 0;
};

// Each is set up on the thread that runs it (an io_uring ring takes its single issuer from the
// thread that creates it). Neither owns `listener` or `stop`.
[[nodiscard]] Outcome<std::unique_ptr<Loop>> MakeEpollLoop(int listener, int stop);
[[nodiscard]] Outcome<std::unique_ptr<Loop>> MakeUringLoop(int listener, int stop);

}  // namespace minimal
