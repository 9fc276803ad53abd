// The service binary as a service manager or a container runtime starts and stops it: the
// readiness notification, the journal's priority of its error line, and the termination
// signals, also as the first process of a PID namespace (a container's PID 1).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/e2e.hpp"
#include "tests/support/skip.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kUsers = R"([{"username":"alice","password":"wonderland","token":"AliceToken"}])";

// A start, or an end, that never comes fails at the bound, which only a fault waits out.
constexpr auto kStartBound = e2e::kPatience;
constexpr auto kEndBound = e2e::kPatience;

// Whether `fd` becomes readable within `timeout`.
bool Readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
  }
  return n == 1;
}

// The datagram socket a service manager listens on, in a directory of its own that a
// process of another user (in a user namespace of its own) may reach too.
class ManagerSocket {
 public:
  ManagerSocket() {
    std::string pattern = (fs::temp_directory_path() / "manager-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    fs::permissions(dir_, fs::perms::all);
    path_ = (dir_ / "notify").string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot bind " + path_);
    fs::permissions(path_, fs::perms::all);
  }
  ~ManagerSocket() {
    ::close(fd_);
    fs::remove_all(dir_);
  }
  ManagerSocket(const ManagerSocket&) = delete;
  ManagerSocket& operator=(const ManagerSocket&) = delete;

  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }
  // The next datagram, if one comes within `timeout`.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout) const {
    if (!Readable(fd_, timeout)) return std::nullopt;
    char buffer[512];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  fs::path dir_;
  std::string path_;
  int fd_ = -1;
};

struct Launch {
  std::string users_file{};
  std::string notify_socket{};
  bool pid_namespace = false;    // the service as PID 1 of a namespace of its own
  bool sigterm_ignored = false;  // left ignored and blocked by the parent, as both outlive exec
  bool journal_stream = false;   // JOURNAL_STREAM names the service's standard error
};

// The kernel's struct sigaction, as rt_sigaction takes it.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

// The service, started on PORT=0 with `launch`'s environment, standard output to nowhere and
// standard error into a pipe. The destructor kills it (by its PID) if it still runs.
class Service {
 public:
  explicit Service(const Launch& launch) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    err_ = err[0];
    struct stat status {};
    ::fstat(err[1], &status);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry = *e;
      const auto name = entry.substr(0, entry.find('='));
      if (name != "PORT" && name != "USERS_FILE" && name != "NOTIFY_SOCKET" && name != "JOURNAL_STREAM")
        env.emplace_back(entry);
    }
    env.emplace_back("PORT=0");
    env.push_back("USERS_FILE=" + launch.users_file);
    if (!launch.notify_socket.empty()) env.push_back("NOTIFY_SOCKET=" + launch.notify_socket);
    if (launch.journal_stream)
      env.push_back("JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino));
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // The run of the suite on the fallback transport: io_uring refused as a seccomp filter does.
    const char* const without_uring = std::getenv("DORNAVELT_TEST_WITHOUT_URING");
    std::vector<std::string> words;
    if (without_uring != nullptr && *without_uring != '\0') words.emplace_back(WITHOUT_URING_BINARY);
    words.emplace_back(DORNAVELT_BINARY);
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

    // A namespace of PIDs needs privilege, or a namespace of users beside it.
    std::vector<std::uint64_t> attempts{0};
    if (launch.pid_namespace) attempts = {CLONE_NEWPID, CLONE_NEWPID | CLONE_NEWUSER};
    for (const auto flags : attempts) {
      clone_args args{};
      args.flags = flags;
      args.exit_signal = SIGCHLD;
      const long pid = ::syscall(SYS_clone3, &args, sizeof args);
      if (pid == 0) {
        // The child, until exec: system calls alone. A raw clone skips the C library's and
        // a sanitizer's fork handling, so none of their functions (and their locks, which
        // another thread may have held) are safe here.
        if (launch.sigterm_ignored) {
          const KernelSigaction ignore{SIG_IGN, 0, nullptr, 0};
          ::syscall(SYS_rt_sigaction, SIGTERM, &ignore, nullptr, sizeof ignore.mask);
          const unsigned long term = 1UL << (SIGTERM - 1);
          ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &term, nullptr, sizeof term);
        }
        ::syscall(SYS_dup3, null, STDOUT_FILENO, 0);
        ::syscall(SYS_dup3, err[1], STDERR_FILENO, 0);
        ::syscall(SYS_execve, argv[0], argv.data(), envp.data());
        ::syscall(SYS_exit_group, 127);
      }
      if (pid > 0) {
        pid_ = static_cast<pid_t>(pid);
        break;
      }
      if (errno != EPERM && errno != EINVAL && errno != ENOSPC) break;
    }
    ::close(null);
    ::close(err[1]);
    if (pid_ > 0) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  ~Service() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
    ::close(err_);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  int PidFd() const { return pidfd_; }
  // Its wait status once it has ended within `timeout`.
  std::optional<int> Ended(std::chrono::milliseconds timeout) {
    if (!status_ && Readable(pidfd_, timeout)) {
      int status = 0;
      if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
    }
    return status_;
  }
  // What it wrote to standard error; call it once the process has ended.
  std::string Stderr() const {
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(err_, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
    return text;
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int err_ = -1;
  std::optional<int> status_;
};

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    // A user of a namespace of its own reads it as anybody.
    fs::permissions(fs::path(users_.Path()).parent_path(), fs::perms::all);
  }

  std::unique_ptr<Service> Start(Launch launch) {
    launch.users_file = users_.Path();
    launch.notify_socket = manager_.Path();
    return std::make_unique<Service>(launch);
  }

  // Whether the manager hears "READY=1" from `service` before it ends.
  bool Ready(Service& service) {
    pollfd p[] = {{manager_.Fd(), POLLIN, 0}, {service.PidFd(), POLLIN, 0}};
    int n;
    while ((n = ::poll(p, 2, static_cast<int>(std::chrono::milliseconds(kStartBound).count()))) < 0 && errno == EINTR) {
    }
    if (n <= 0 || (p[0].revents & POLLIN) == 0) {
      ADD_FAILURE() << (n == 0 ? "no readiness in time" : "ended before it was ready: " + service.Stderr());
      return false;
    }
    const auto message = manager_.Receive(0ms);
    EXPECT_EQ(message, "READY=1");
    return message == "READY=1";
  }

  e2e::TempFile users_{kUsers};
  ManagerSocket manager_;
};

TEST_F(Lifecycle, ReadyOnceServingAndNotBeforeIt) {
  const auto service = Start({});
  ASSERT_TRUE(service->Started());
  ASSERT_TRUE(Ready(*service));
  // The message came once the listener was open (the socket listens already) and every loop
  // ran: a connection is answered, and no further message follows.
  const auto port = e2e::ListeningPort(service->Pid());
  ASSERT_TRUE(port.has_value());
  e2e::Client client(*port);
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(client.ReadReply().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(manager_.Receive(0ms), std::nullopt);
}

TEST_F(Lifecycle, ABadDirectoryEndsTheStartWithoutReadinessAndItsLineIsAnError) {
  const e2e::TempFile broken("not json");
  for (const bool journal : {false, true}) {
    Service service({.users_file = broken.Path(), .notify_socket = manager_.Path(), .journal_stream = journal});
    ASSERT_TRUE(service.Started());
    const auto status = service.Ended(kStartBound);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_EQ(manager_.Receive(0ms), std::nullopt);
    // journald reads "<3>" as priority err; anywhere else the line is as it was.
    const std::string line = service.Stderr();
    const std::string expected = "users file \"" + broken.Path() + "\": invalid literal at line 1, column 1\n";
    EXPECT_EQ(line, journal ? "<3>" + expected : expected);
  }
}

// A signal's default action, or as PID 1 (which the kernel gives no default action) the
// status that runtimes report for a process the signal ended: 128 + its number.
TEST_F(Lifecycle, TerminationSignalsEndItAtOnce) {
  const struct {
    bool pid_namespace;
    bool sigterm_ignored;
    int signal_number;
    int status;  // a wait status
  } cases[] = {
      {false, false, SIGTERM, SIGTERM},  // killed by it
      {false, true, SIGTERM, SIGTERM},   // even where the parent ignored and blocked it
      {true, false, SIGTERM, (128 + SIGTERM) << 8},
      {true, false, SIGINT, (128 + SIGINT) << 8},
      {true, false, SIGHUP, (128 + SIGHUP) << 8},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.pid_namespace ? "as PID 1, " : "") + strsignal(c.signal_number) +
                             (c.sigterm_ignored ? ", left ignored" : "");
    const auto service = Start({.pid_namespace = c.pid_namespace, .sigterm_ignored = c.sigterm_ignored});
    if (!service->Started() && c.pid_namespace) TEST_SUPPORT_SKIP_WITHOUT("a PID namespace this user may make");
    ASSERT_TRUE(service->Started()) << what;
    ASSERT_TRUE(Ready(*service)) << what;
    ASSERT_EQ(::kill(service->Pid(), c.signal_number), 0);
    const auto status = service->Ended(kEndBound);
    ASSERT_TRUE(status.has_value()) << what << ": still running";
    EXPECT_EQ(*status, c.status) << what;
  }
}

}  // namespace
