#pragma once

// Helpers for end-to-end tests: start a server binary with its own environment, talk raw
// HTTP to it over loopback, and compare replies byte for byte.
//
// No port is chosen for a server before it starts (a port found free and handed on may be
// taken by anyone meanwhile): a server binds port 0 and the test finds the port it got in the
// kernel's tables (ListeningPort). Waits end with the event they wait for; their bounds
// (kPatience) only keep a test from hanging on a fault, and a loaded machine never meets them.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/mask_date.hpp"

namespace e2e {

using namespace std::chrono_literals;

// How long a wait for something that should come (a reply, a close, a line, an exit, a
// listener) goes on before the test takes its absence for a fault. Only a fault waits it out.
inline constexpr std::chrono::milliseconds kPatience = 60s;

// Changes to the inherited environment of a child: a value sets the variable, nullopt
// removes it.
using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A child process whose standard output and standard error are captured. The destructor
// kills it (by its PID) if it still runs, and reaps it.
class Process {
 public:
  // Runs `path` with `arguments` (argv[1] on).
  Process(const std::string& path, const Environment& environment, const std::vector<std::string>& arguments = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The next line of standard output, "\n" included; what arrived before the timeout
  // when no whole line did.
  std::string ReadLine(std::chrono::milliseconds timeout = kPatience);
  // Waits for the process to end: its exit status, or nullopt when it still runs after
  // the timeout or was ended by a signal.
  std::optional<int> Wait(std::chrono::milliseconds timeout = kPatience);
  // Waits until the process listens on a TCP port (ListeningPort), and returns the port;
  // nullopt when it ends first or the timeout passes. A wrapper that becomes the server by
  // exec (taskset, prlimit, a shell's exec) is the same process.
  std::optional<int> AwaitListeningPort(std::chrono::milliseconds timeout = kPatience);
  bool Running();
  pid_t Pid() const { return pid_; }
  // Everything written to standard error so far (all of it once Wait has returned).
  const std::string& Stderr();
  // What standard output held after the lines already read.
  const std::string& Stdout();

 private:
  void Drain(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::optional<int> status_;
  std::string stdout_;
  std::string stderr_;
};

// A TCP socket behind one of a process's descriptors, as the kernel's tables of the
// process's own network namespace list it (/proc/PID/net/tcp and tcp6, matched by the
// socket's inode in /proc/PID/fd).
struct TcpEntry {
  int descriptor = -1;
  int local_port = 0;
  int remote_port = 0;
  int state = 0;           // as <netinet/tcp.h> numbers them: TCP_LISTEN, TCP_ESTABLISHED...
  std::size_t unread = 0;  // received and not yet read by the process (a listener: not yet accepted)
  std::size_t unsent = 0;  // written by the process and not yet acknowledged by the peer
};

// The TCP sockets `pid` holds now; empty when it holds none or is gone.
std::vector<TcpEntry> TcpSockets(pid_t pid);
// The port `pid` listens on (its first listening socket), or nullopt while it listens on none.
std::optional<int> ListeningPort(pid_t pid);
// The server's side of `client_port`'s connection to `server_port` among the sockets `pid`
// holds, or nullopt when it holds none (not yet accepted, or closed).
std::optional<TcpEntry> ServerSide(pid_t pid, int server_port, int client_port);
// Waits until the server `pid` has taken all that was sent to it: every connection made to
// it accepted, and nothing left unread on any it holds. False after kPatience.
bool AwaitAllRead(pid_t pid);

// What a running process holds now: its open descriptors (/proc/PID/fd) and its threads
// (/proc/PID/task); -1 when it is gone.
long DescriptorCount(pid_t pid);
long ThreadCount(pid_t pid);

// A file holding `contents` in a fresh temporary directory; both go with the object.
class TempFile {
 public:
  explicit TempFile(std::string_view contents);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// A raw TCP connection to 127.0.0.1 or ::1. Every wait is bounded.
class Client {
 public:
  enum class Loopback { kIpv4, kIpv6 };

  // Connects, trying again for `connect_timeout` while nothing listens yet: a listener
  // that is slow to start is waited for, one that died is given up on soon.
  explicit Client(int port, Loopback loopback = Loopback::kIpv4, std::chrono::milliseconds connect_timeout = 1s);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // The port of our side of the connection (0 when not connected).
  int LocalPort() const;
  // Sends all bytes; false when the peer is gone or has read nothing for kPatience.
  bool Send(std::string_view bytes);
  // Sends what the connection takes of `bytes` within `timeout`, or without waiting at
  // all, for a server that may not be reading: how many bytes went, or nothing when the
  // connection is gone.
  std::optional<std::size_t> SendSome(std::string_view bytes, std::chrono::milliseconds timeout = 0ms);
  // Ends our sending side; the server sees end of input.
  void ShutdownSend();
  // Sends `bytes` and the end of our side in one segment, so that the server finds them
  // both in its first read.
  void SendAndEnd(std::string_view bytes);
  // Drops the connection with a reset instead of an orderly close: what the server still
  // reads or writes on it fails.
  void Reset();
  // One whole reply as it came off the wire, read by its framing: Content-Length, chunked
  // (chunk lines kept), or up to the close. `head`: the reply to a HEAD request has no
  // body. Empty when nothing arrived in time.
  std::string ReadReply(bool head = false, std::chrono::milliseconds timeout = kPatience);
  // Everything until the server closes the connection or the timeout passes.
  std::string ReadUntilClose(std::chrono::milliseconds timeout = kPatience);
  // True when the server closed the connection without sending anything more.
  bool ClosedByPeer(std::chrono::milliseconds timeout = kPatience);

 private:
  // Reads more bytes into pending_; false on close, error or timeout.
  bool Fill(std::chrono::steady_clock::time_point deadline);
  bool FillTo(std::size_t size, std::chrono::steady_clock::time_point deadline);
  std::optional<std::size_t> FindInPending(std::string_view what, std::size_t from,
                                           std::chrono::steady_clock::time_point deadline);
  std::string Take(std::size_t size);

  int fd_ = -1;
  std::string pending_;
};

// Waits until the server `pid` holds bytes written to `client`'s connection to
// `server_port` that the client has not taken: a client that does not read has let the
// server's replies pile up. False after kPatience.
bool AwaitUnsentTo(pid_t pid, int server_port, const Client& client);

// Sends `raw` on a new connection to `port` and returns the first reply, Date masked.
std::string Exchange(int port, std::string_view raw, bool head = false);

// A server binary started with PORT=0 (unless `environment` sets PORT), so that the system
// picks its port, and ready: its start line has been read and it listens, on the port that
// Port() gives. Throws, with what the binary wrote to standard error, when it ends instead.
class Server {
 public:
  explicit Server(const std::string& binary, Environment environment = {});

  int Port() const { return port_; }
  pid_t Pid() const { return process_.Pid(); }
  bool Running() { return process_.Running(); }
  const std::string& Stderr() { return process_.Stderr(); }
  const std::string& StartLine() const { return start_line_; }
  // Sends `raw` on a new connection and returns the first reply, Date masked.
  std::string Exchange(std::string_view raw, bool head = false) { return e2e::Exchange(port_, raw, head); }

 private:
  static Environment WithPort(Environment environment);

  Process process_;
  std::string start_line_;
  int port_ = 0;
};

}  // namespace e2e
