#pragma once

// Helpers for end-to-end tests: start a server binary with its own environment, talk raw
// HTTP to it over loopback, and compare replies byte for byte.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/mask_date.hpp"

namespace e2e {

using namespace std::chrono_literals;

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
  std::string ReadLine(std::chrono::milliseconds timeout = 5s);
  // Waits for the process to end: its exit status, or nullopt when it still runs after
  // the timeout or was ended by a signal.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 5s);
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

// A loopback TCP port that was free a moment ago.
int FreePort();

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
  // Sends all bytes; false when the peer is gone or has read nothing for 5 s.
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
  std::string ReadReply(bool head = false, std::chrono::milliseconds timeout = 5s);
  // Everything until the server closes the connection or the timeout passes.
  std::string ReadUntilClose(std::chrono::milliseconds timeout = 5s);
  // True when the server closed the connection without sending anything more.
  bool ClosedByPeer(std::chrono::milliseconds timeout = 5s);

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

// A server binary running on a free loopback port (PORT is set for it), started and ready:
// its start line has been read and the port accepts connections. Throws, with what the
// binary wrote to standard error, when it ends instead.
class Server {
 public:
  explicit Server(const std::string& binary, Environment environment = {});

  int Port() const { return port_; }
  pid_t Pid() const { return process_.Pid(); }
  bool Running() { return process_.Running(); }
  const std::string& Stderr() { return process_.Stderr(); }
  const std::string& StartLine() const { return start_line_; }
  // Sends `raw` on a new connection and returns the first reply, Date masked.
  std::string Exchange(std::string_view raw, bool head = false);

 private:
  static Environment WithPort(Environment environment, int port);

  int port_;
  Process process_;
  std::string start_line_;
};

}  // namespace e2e
