/*
 * Runs a server binary as a child process and talks to it over loopback TCP for end-to-end tests.
 * Process spawns the binary with its stdout and stderr piped back. Server builds on Process: it
 * defaults PORT to 0, reads the child's first output line, then waits until a listening socket
 * shows up in the child's /proc socket tables. Client connects with retries, sends whole or
 * partial requests, and frames replies out of a pending buffer by Content-Length, chunked coding
 * or close, so bytes past one reply stay buffered for the next pipelined one. Further /proc
 * helpers count descriptors and threads and read each socket's unread and unsent queues.
 */
#include "tests/support/e2e.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "internal/ascii/ascii.hpp"
#include "tests/support/chunked.hpp"

// The parent's own environment, which ChildEnvironment copies before applying changes.
extern char** environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero so a passed deadline makes poll return at once; a negative timeout would make
// poll wait forever. A deadline 30 ms ago gives -30, then 0.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Waits until `fd` is readable; false on timeout.
bool Readable(int fd, Clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    // The time left is recomputed on each pass, so a retry after EINTR does not extend the
    // deadline; any other poll error counts as not readable.
    const int n = ::poll(&p, 1, MillisecondsLeft(deadline));
    if (n >= 0) return n > 0;
    if (errno != EINTR) return false;
  }
}

// Appends what one read gives; false at end of input, on error or on timeout.
bool ReadSome(int fd, std::string& into, Clock::time_point deadline) {
  if (!Readable(fd, deadline)) return false;
  char chunk[65536];
  const ssize_t n = ::read(fd, chunk, sizeof chunk);
  // Zero is the peer's end of stream; end of stream, error and timeout all give false, so callers
  // cannot tell them apart.
  if (n <= 0) return false;
  into.append(chunk, static_cast<std::size_t>(n));
  return true;
}

bool StartsWithName(std::string_view entry, std::string_view name) {
  // The '=' right after the name keeps a change to PORT from matching an inherited PORTS=...
  // entry.
  return entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=';
}

// Drops each inherited entry whose name a change names, then appends the changes that carry a
// value, so a change with no value removes the variable. With changes {PORT, "0"} and an inherited
// PORT=8080, the child sees only PORT=0.
std::vector<std::string> ChildEnvironment(const Environment& changes) {
  std::vector<std::string> result;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const bool changed = std::any_of(changes.begin(), changes.end(),
                                     [&](const auto& change) { return StartsWithName(entry, change.first); });
    if (!changed) result.emplace_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

// The value of the first header called `name` in a reply head, if any.
std::optional<std::string_view> HeaderValue(std::string_view head, std::string_view name) {
  // Starts after the first CRLF to skip the status line. The loop ends when the next line would
  // begin at the end of the head, so the blank line that closes a head ends the search. Names
  // compare without regard to case; leading spaces are removed from the value, trailing ones are
  // kept.
  std::size_t line = head.find("\r\n");
  while (line != std::string_view::npos && line + 2 < head.size()) {
    const std::size_t start = line + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view field = head.substr(start, end - start);
    const std::size_t colon = field.find(':');
    if (colon != std::string_view::npos && ascii::EqualsIgnoringCase(field.substr(0, colon), name)) {
      std::string_view value = field.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return value;
    }
    line = end;
  }
  return std::nullopt;
}

}  // namespace

Process::Process(const std::string& path, const Environment& environment, const std::vector<std::string>& arguments) {
  int out[2];
  int err[2];
  // The pipes are close-on-exec so the parent's ends do not pass to other children; the dup2
  // copies on fds 1 and 2 have that flag cleared, so the child keeps them.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);

  std::vector<std::string> env = ChildEnvironment(environment);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // The run of the suite on the fallback transport: io_uring refused as a seccomp filter does.
  const char* const without_uring = std::getenv("DORNAVELT_TEST_WITHOUT_URING");
  const bool confined = without_uring != nullptr && *without_uring != '\0';
  const std::string program = confined ? WITHOUT_URING_BINARY : path;
  // With DORNAVELT_TEST_WITHOUT_URING set and non-empty, WITHOUT_URING_BINARY is executed with
  // argv [wrapper, path, arguments...]; otherwise path runs with argv [path, arguments...].
  std::vector<std::string> words;
  if (confined) words.emplace_back(program);
  words.push_back(path);
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // The parent closed its copies of the write ends above, so reads on out_ and err_ see end of
  // input once the child and any process holding those ends have exited.
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) throw std::runtime_error("cannot start " + path);
}

Process::~Process() {
  // Only a child not yet reaped is killed, and it is then waited for so it does not linger as a
  // zombie.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(out_);
  ::close(err_);
}

// Returns one line including its newline. On timeout or end of input it returns whatever partial
// text is buffered, possibly empty, and clears the buffer.
std::string Process::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t newline;
  while ((newline = stdout_.find('\n')) == std::string::npos) {
    if (!ReadSome(out_, stdout_, deadline)) {
      return std::exchange(stdout_, {});
    }
  }
  std::string line = stdout_.substr(0, newline + 1);
  stdout_.erase(0, newline + 1);
  return line;
}

// Stderr is read to its end or the deadline before stdout, with one shared deadline; with 0 ms
// each pipe gives only what is already waiting.
void Process::Drain(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (ReadSome(err_, stderr_, deadline)) {
  }
  while (ReadSome(out_, stdout_, deadline)) {
  }
}

// Checks with WNOHANG every 10 ms. Once the child is reaped the status is cached in status_, so
// later calls never call waitpid again. Gives nullopt on timeout and also when the child ended by
// a signal.
std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!status_) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = status;
      Drain(1s);  // the pipes are at their end once the child is gone
      break;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  if (!WIFEXITED(*status_)) return std::nullopt;
  return WEXITSTATUS(*status_);
}

bool Process::Running() {
  // A zero timeout checks once without sleeping.
  Wait(0ms);
  return !status_;
}

// Polls the child's socket tables every 2 ms and gives up early once the child has exited.
std::optional<int> Process::AwaitListeningPort(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const auto port = ListeningPort(pid_)) return port;
    if (!Running() || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

const std::string& Process::Stderr() {
  // While the child runs, only output already waiting is taken; after it exits, Wait has drained
  // the pipes.
  if (!status_) Drain(0ms);
  return stderr_;
}

const std::string& Process::Stdout() {
  if (!status_) Drain(0ms);
  return stdout_;
}

// The file sits in its own mkdtemp directory so the destructor can remove both at once; the
// write's success is not checked.
TempFile::TempFile(std::string_view contents) {
  std::string pattern = (std::filesystem::temp_directory_path() / "e2e-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  path_ = dir_ + "/file";
  std::ofstream(path_, std::ios::binary) << contents;
}

TempFile::~TempFile() {
  std::error_code ignored;
  // The error_code form keeps the destructor from throwing.
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<TcpEntry> TcpSockets(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  // The socket behind each descriptor, by its inode: the link reads "socket:[INODE]".
  std::unordered_map<unsigned long, int> descriptors;
  std::error_code error;
  // The error_code form turns a vanished process into an empty list rather than an exception.
  for (std::filesystem::directory_iterator it(proc + "/fd", error), end; !error && it != end; it.increment(error)) {
    std::error_code unreadable;  // a descriptor closed since the listing
    const std::string target = std::filesystem::read_symlink(it->path(), unreadable).string();
    if (unreadable || !target.starts_with("socket:[")) continue;
    // The inode is parsed after "socket:[" and stoul stops at ']'. When two descriptors share an
    // inode, emplace keeps the first.
    descriptors.emplace(std::stoul(target.substr(8)), std::stoi(it->path().filename().string()));
  }
  std::vector<TcpEntry> found;
  if (descriptors.empty()) return found;
  // "sl local_address remote_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout
  // inode ...", addresses as HEX:PORT in hexadecimal, one socket a line after the heading.
  for (const char* const table : {"/net/tcp6", "/net/tcp"}) {
    std::ifstream lines(proc + table);
    std::string line;
    // Skips the heading line.
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      const auto descriptor = descriptors.find(inode);
      if (descriptor == descriptors.end()) continue;
      const auto hex = [](std::string_view text) { return std::stoul(std::string(text), nullptr, 16); };
      // Queues read "TX:RX": unsent is before the colon, unread after. "00000000:0000001A" gives
      // unsent 0 and unread 26; a local address "0100007F:1F90" gives port 8080.
      const std::size_t colon = queues.find(':');
      found.push_back({
          .descriptor = descriptor->second,
          .local_port = static_cast<int>(hex(local.substr(local.find(':') + 1))),
          .remote_port = static_cast<int>(hex(remote.substr(remote.find(':') + 1))),
          .state = static_cast<int>(hex(state)),
          .unread = hex(queues.substr(colon + 1)),
          .unsent = hex(queues.substr(0, colon)),
      });
    }
  }
  return found;
}

// Returns the first listening socket found, IPv6 table first.
std::optional<int> ListeningPort(pid_t pid) {
  for (const TcpEntry& socket : TcpSockets(pid)) {
    if (socket.state == TCP_LISTEN) return socket.local_port;
  }
  return std::nullopt;
}

std::optional<TcpEntry> ServerSide(pid_t pid, int server_port, int client_port) {
  for (const TcpEntry& socket : TcpSockets(pid)) {
    // Matched on ports alone, so the listener, whose local port is the same, is excluded by state.
    if (socket.state != TCP_LISTEN && socket.local_port == server_port && socket.remote_port == client_port) {
      return socket;
    }
  }
  return std::nullopt;
}

// True once every TCP socket of the process has an empty receive queue, checked every millisecond
// up to kPatience; a process with no sockets passes at once.
bool AwaitAllRead(pid_t pid) {
  const auto taken = [](const TcpEntry& socket) { return socket.unread == 0; };
  for (const auto deadline = Clock::now() + kPatience; !std::ranges::all_of(TcpSockets(pid), taken);) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

long DescriptorCount(pid_t pid) {
  std::error_code error;
  long count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  // -1 when listing fails at any point, as when the process has gone.
  return error ? -1 : count;
}

long ThreadCount(pid_t pid) {
  std::error_code error;
  long count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  // Same listing approach as DescriptorCount, over /proc/PID/task; -1 on any listing error.
  return error ? -1 : count;
}

// Retries every 20 ms until connect_timeout; if no connect succeeds, fd_ stays -1 and later sends
// fail.
Client::Client(int port, Loopback loopback, std::chrono::milliseconds connect_timeout) {
  const auto deadline = Clock::now() + connect_timeout;
  sockaddr_storage address{};
  socklen_t size = 0;
  if (loopback == Loopback::kIpv6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    v6.sin6_addr = in6addr_loopback;
    size = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof v4;
  }
  // A server that stops reading must not hold a test forever.
  const timeval send_timeout{std::chrono::duration_cast<std::chrono::seconds>(kPatience).count(), 0};
  while (Clock::now() < deadline) {
    fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    // A failed socket is closed and a fresh one made on the next pass rather than reused.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0) return;
    ::close(fd_);
    fd_ = -1;
    std::this_thread::sleep_for(20ms);
  }
}

int Client::LocalPort() const {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  // Returns 0 when unconnected or on error; otherwise the port is taken from the family's struct
  // and converted from network order.
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                                             : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops over partial sends until all bytes are gone, retrying on EINTR. MSG_NOSIGNAL turns a write
// to a closed peer into a false return instead of SIGPIPE; a send that hits SO_SNDTIMEO also
// returns false.
bool Client::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Non-blocking: when the socket buffer is full it waits for POLLOUT until the deadline, then
// returns how many bytes went. A 1 MiB send to a server that does not read stops near the combined
// buffer sizes and returns that count. nullopt only on a hard error.
std::optional<std::size_t> Client::SendSome(std::string_view bytes, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return std::nullopt;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, MillisecondsLeft(deadline)) <= 0) break;
  }
  return sent;
}

void Client::ShutdownSend() { ::shutdown(fd_, SHUT_WR); }

void Client::SendAndEnd(std::string_view bytes) {
  // Corked, the bytes wait for the FIN and go out with it.
  const int on = 1;
  const int off = 0;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &off, sizeof off);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  // Send's result is not checked; the write side is shut down either way.
  Send(bytes);
  ShutdownSend();
}

void Client::Reset() {
  const linger abort_on_close{1, 0};  // a zero linger time makes close() send RST
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  ::close(fd_);
  // Cleared so the destructor does not close the descriptor a second time; the client cannot be
  // used after this.
  fd_ = -1;
}

bool Client::Fill(Clock::time_point deadline) { return ReadSome(fd_, pending_, deadline); }

bool Client::FillTo(std::size_t size, Clock::time_point deadline) {
  while (pending_.size() < size) {
    if (!Fill(deadline)) return false;
  }
  return true;
}

// Each pass searches the whole buffer again from `from`; nullopt if input ends or the deadline
// passes first.
std::optional<std::size_t> Client::FindInPending(std::string_view what, std::size_t from, Clock::time_point deadline) {
  for (;;) {
    const std::size_t at = pending_.find(what, from);
    if (at != std::string::npos) return at;
    if (!Fill(deadline)) return std::nullopt;
  }
}

std::string Client::Take(std::size_t size) {
  std::string taken = pending_.substr(0, size);
  // Bytes past `size` stay buffered, so the next pipelined reply starts there.
  pending_.erase(0, size);
  return taken;
}

std::string Client::ReadReply(bool head, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const auto head_end = FindInPending("\r\n\r\n", 0, deadline);
  // Without a complete head, everything buffered is returned, possibly a partial head or nothing.
  if (!head_end) return Take(pending_.size());
  const std::size_t body_start = *head_end + 4;
  const std::string_view reply_head = std::string_view(pending_).substr(0, body_start);
  // The status code is bytes 9 to 11 of "HTTP/1.1 200 OK".
  const std::string_view status = reply_head.substr(9, 3);
  // HEAD replies and 1xx, 204 and 304 replies carry no body whatever their framing headers say, so
  // only the head is taken.
  if (head || status.front() == '1' || status == "204" || status == "304") {
    return Take(body_start);
  }
  if (const auto length = HeaderValue(reply_head, "Content-Length")) {
    // A 120-byte head with Content-Length 10 gives 130 bytes to read.
    const std::size_t size = body_start + std::stoul(std::string(*length));
    FillTo(size, deadline);
    // The min returns what arrived when input ends short.
    return Take(std::min(size, pending_.size()));
  }
  const auto coding = HeaderValue(reply_head, "Transfer-Encoding");
  // With neither framing header the body runs to close, and ReadUntilClose gets the full timeout
  // again, not what remains of it.
  if (!coding || !ascii::EqualsIgnoringCase(*coding, "chunked")) return ReadUntilClose(timeout);
  for (;;) {
    // Dechunk parses from the body start again after each fill; taking exactly head plus the
    // chunked span leaves any following pipelined reply in pending_.
    const auto chunked = test_support::Dechunk(std::string_view(pending_).substr(body_start));
    if (chunked.status == test_support::Dechunked::Status::kComplete) return Take(body_start + chunked.size);
    if (chunked.status == test_support::Dechunked::Status::kMalformed || !Fill(deadline)) {
      return Take(pending_.size());
    }
  }
}

// Returns everything buffered plus what arrives until end of input, an error or the deadline.
std::string Client::ReadUntilClose(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Fill(deadline)) {
  }
  return Take(pending_.size());
}

bool Client::ClosedByPeer(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // True only on an orderly end of stream; bytes already buffered, bytes arriving, or a timeout
  // give false.
  if (!pending_.empty() || !Readable(fd_, deadline)) return false;
  char byte;
  return ::recv(fd_, &byte, 1, 0) == 0;
}

Environment Server::WithPort(Environment environment) {
  // PORT=0 is added unless the caller set PORT, so the real port is read back from the child's
  // sockets rather than assumed.
  if (std::ranges::none_of(environment, [](const auto& change) { return change.first == "PORT"; })) {
    environment.emplace_back("PORT", "0");
  }
  return environment;
}

Server::Server(const std::string& binary, Environment environment)
    : process_(binary, WithPort(std::move(environment))) {
  // The first line of the child's stdout is read before the port is sought.
  start_line_ = process_.ReadLine();
  const auto port = process_.AwaitListeningPort();
  if (!port) {
    // On failure the child gets up to a second to exit so its stderr can go into the exception
    // message.
    process_.Wait(1s);
    throw std::runtime_error(binary + " does not listen: " + process_.Stderr());
  }
  port_ = *port;
}

// True once the server's side of this client's connection holds bytes in its send queue, checked
// every millisecond up to kPatience.
bool AwaitUnsentTo(pid_t pid, int server_port, const Client& client) {
  for (const auto deadline = Clock::now() + kPatience; Clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
    const auto side = ServerSide(pid, server_port, client.LocalPort());
    if (side && side->unsent > 0) return true;
  }
  return false;
}

std::string Exchange(int port, std::string_view raw, bool head) {
  Client client(port);
  // Send's result is ignored, so a failed send shows as an empty or partial reply.
  client.Send(raw);
  return MaskDate(client.ReadReply(head));
}

}  // namespace e2e
