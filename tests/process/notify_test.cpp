/*
 * Tests sending one notification datagram to a service manager's socket. ManagerSocket binds a
 * Unix datagram socket at a filesystem path, or at an abstract name when the name starts with '@',
 * and reads what has arrived without waiting. NotifyTest gives each test a temporary directory and
 * removes it afterwards. The tests check that exactly one datagram arrives per call. They also
 * check that an empty name or an unset NOTIFY_SOCKET succeeds with nothing sent, and that a
 * relative, overlong or unbound path fails.
 */
#include "internal/process/notify.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// A datagram socket as a service manager listens on, at a path or an abstract name.
class ManagerSocket {
 public:
  explicit ManagerSocket(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    // A leading NUL in sun_path puts the socket in Linux's abstract namespace instead of the
    // filesystem.
    if (name.front() == '@') address.sun_path[0] = '\0';
    // A path counts its terminating NUL, which the zeroed address supplies. An abstract name
    // counts only its own bytes, so "@x" gives the offset of sun_path plus 2.
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '@' ? 0 : 1));
    // A failed bind is recorded rather than reported, and each test asserts Bound before using the
    // socket.
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  }
  ~ManagerSocket() { ::close(fd_); }

  bool Bound() const { return bound_; }
  // The next datagram, if one is there now.
  std::optional<std::string> Received() const {
    // A zero timeout makes poll return at once, so an empty queue gives nullopt. This lets a test
    // check that no second datagram was sent.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return std::nullopt;
    char buffer[256];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer, static_cast<std::size_t>(n)));
  }

 private:
  int fd_;
  bool bound_ = false;
};

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "notify-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(NotifyTest, OneDatagramToAPathOrAnAbstractName) {
  // The process id keeps the abstract name, which has no directory to separate it, distinct
  // between test processes running at once.
  const std::string abstract = "@dornavelt-notify-test-" + std::to_string(::getpid());
  for (const std::string& name : {(dir_ / "notify").string(), abstract}) {
    const ManagerSocket manager(name);
    ASSERT_TRUE(manager.Bound()) << name;
    ASSERT_TRUE(process::Notify(name, "READY=1")) << name;
    EXPECT_EQ(manager.Received(), "READY=1") << name;
    EXPECT_EQ(manager.Received(), std::nullopt) << name;
  }
}

TEST_F(NotifyTest, NothingWithoutAManagerAndAFailureForABadName) {
  EXPECT_TRUE(process::Notify("", "READY=1"));  // NOTIFY_SOCKET unset or empty: nobody to tell
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(process::NotifyServiceManager("READY=1"));

  // A leading slash plus as many bytes as sun_path holds is too long to fit, even without a
  // terminator.
  const std::string too_long = "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
  for (const std::string& name : {std::string("relative/notify"), too_long, (dir_ / "nobody-listens").string()}) {
    EXPECT_FALSE(process::Notify(name, "READY=1")) << name;
  }
}

}  // namespace
