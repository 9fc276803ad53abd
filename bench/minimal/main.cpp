// The limit of the benchmark: a server that answers every request on a keep-alive connection
// with the banner's bytes and does nothing else, on epoll or on io_uring, so that the service's
// rate can be set beside what the kernel allows. Not a product: it reads no request beyond the
// blank line that ends it, and listens on 127.0.0.1 only.
//
//   minimal_server --transport epoll|io_uring [--threads N] [--port N] [--sched-batch]
//
// --threads: event loops, one thread each (default: the CPUs this process may use); --port: 0
// picks a free one; either way the first line of standard output says which. --sched-batch
// runs the loops under SCHED_BATCH. SIGTERM or SIGINT stops it (status 0); a failure to start
// is one line on standard error and status 2.

#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <latch>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/minimal/loop.hpp"
#include "internal/process/cpus.hpp"
#include "internal/process/descriptor.hpp"
#include "internal/process/output.hpp"

namespace minimal {

std::string Failure::Describe() const { return what + ": " + std::strerror(error); }

Failure SystemFailure(std::string what, int error) { return {std::move(what), error}; }

namespace {

enum class Transport { kEpoll, kUring };

struct Options {
  Transport transport = Transport::kEpoll;
  unsigned threads = 0;
  std::uint16_t port = 0;
  bool sched_batch = false;
};

template <class Number>
std::optional<Number> ParseNumber(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Nullopt for anything it does not know.
std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  options.threads = process::UsableCpuCount();
  bool transport_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--sched-batch") {
      options.sched_batch = true;
      continue;
    }
    if (i + 1 == argc) return std::nullopt;
    const std::string_view value = argv[++i];
    if (name == "--transport" && (value == "epoll" || value == "io_uring")) {
      options.transport = value == "epoll" ? Transport::kEpoll : Transport::kUring;
      transport_given = true;
    } else if (name == "--threads") {
      const auto threads = ParseNumber<unsigned>(value);
      if (!threads || *threads == 0) return std::nullopt;
      options.threads = *threads;
    } else if (name == "--port") {
      const auto port = ParseNumber<std::uint16_t>(value);
      if (!port) return std::nullopt;
      options.port = *port;
    } else {
      return std::nullopt;
    }
  }
  if (!transport_given) return std::nullopt;
  return options;
}

struct Listeners {
  std::vector<process::Descriptor> sockets;
  std::uint16_t port = 0;
};

// A listener for each loop, all on one port with SO_REUSEPORT: the kernel spreads the
// connections over them, so that no loop hands a connection to another and no two loops wake
// for the same one.
Outcome<Listeners> Listen(std::uint16_t port, unsigned count) {
  Listeners listeners;
  listeners.port = port;
  for (unsigned i = 0; i < count; ++i) {
    process::Descriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return SystemFailure("socket");
    const int on = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
      return SystemFailure("setsockopt");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(listeners.port);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return SystemFailure("bind 127.0.0.1:" + std::to_string(listeners.port));
    }
    if (::listen(socket.get(), 4096) != 0) return SystemFailure("listen");
    if (listeners.port == 0) {  // the first one picked it: the others join it there
      socklen_t size = sizeof address;
      if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return SystemFailure("getsockname");
      }
      listeners.port = ntohs(address.sin_port);
    }
    listeners.sockets.push_back(std::move(socket));
  }
  return listeners;
}

Outcome<std::unique_ptr<Loop>> SetUpLoop(const Options& options, int listener, int stop) {
  if (options.sched_batch) {
    const sched_param parameters{};
    if (const int r = ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &parameters); r != 0) {
      return SystemFailure("SCHED_BATCH", r);
    }
  }
  return options.transport == Transport::kEpoll ? MakeEpollLoop(listener, stop) : MakeUringLoop(listener, stop);
}

[[noreturn]] void Exit(const Failure& failure, int status) {
  process::WriteUnchecked(STDERR_FILENO, "minimal_server: " + failure.Describe() + "\n");
  std::exit(status);
}

int Serve(const Options& options) {
  // The loops inherit the mask: the signals that stop the server go to the main thread alone,
  // which waits for them.
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
  ::signal(SIGPIPE, SIG_IGN);  // a write to a connection the peer has reset fails instead

  auto listeners = Listen(options.port, options.threads);
  if (!listeners) Exit(listeners.error(), 2);
  const process::Descriptor stop(::eventfd(0, EFD_CLOEXEC));
  if (stop.get() < 0) Exit(SystemFailure("eventfd"), 2);
  const auto stop_loops = [&stop] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stop.get(), &one, sizeof one);
  };

  std::vector<std::optional<Failure>> set_up_failures(options.threads);
  std::vector<std::optional<Failure>> run_failures(options.threads);
  std::latch set_up(options.threads);
  {
    std::vector<std::jthread> loops;
    for (unsigned i = 0; i < options.threads; ++i) {
      loops.emplace_back([&, i, listener = listeners->sockets[i].get()] {
        auto loop = SetUpLoop(options, listener, stop.get());
        if (!loop) set_up_failures[i] = loop.error();
        set_up.count_down();
        if (!loop) return;
        if (auto ran = (*loop)->Run(); !ran) {
          run_failures[i] = ran.error();
          ::kill(::getpid(), SIGTERM);
        }
      });
    }
    set_up.wait();
    bool started = true;
    for (const auto& failure : set_up_failures) started = started && !failure;
    if (started) {
      const char* const name = options.transport == Transport::kEpoll ? "epoll" : "io_uring";
      process::WriteUnchecked(STDOUT_FILENO, "starting minimal " + std::string(name) +
                                                 " server on port: " + std::to_string(listeners->port) + "\n");
      int signal = 0;
      sigwait(&stopping, &signal);
    }
    stop_loops();
  }  // every loop has ended here

  for (const auto& failure : set_up_failures) {
    if (failure) Exit(*failure, 2);
  }
  for (const auto& failure : run_failures) {
    if (failure) Exit(*failure, 1);
  }
  return 0;
}

}  // namespace
}  // namespace minimal

int main(int argc, char** argv) {
  const auto options = minimal::ParseOptions(argc, argv);
  if (!options) {
    process::WriteUnchecked(
        STDERR_FILENO, "usage: minimal_server --transport epoll|io_uring [--threads N] [--port N] [--sched-batch]\n");
    return 2;
  }
  return minimal::Serve(*options);
}
