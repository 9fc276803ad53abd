// The load client of the benchmark, for what wrk cannot do: an exact number of requests,
// many connections held open, bursts of connections, and the latency of single requests.
// Every mode is bounded by --timeout and prints one JSON object per line on standard output.
//
//   load_client fixed   --port P --request FILE --connections C --requests N [--warmup W] [--pause]
//       W requests, then (with --pause) the line {"event":"warm"} and a wait for a line on
//       standard input, then exactly N requests, each connection with one request at a time;
//       with --pause it waits for another line before it closes the connections.
//   load_client hold    --port P --request FILE --connections N [--source ADDR [--sources S]]
//                       [--inflight M] [--close]
//       opens N connections, each answering one request, at most M unfinished at a time, from
//       the S addresses that start at ADDR, in turn (the kernel's search for a free port slows
//       down as one address's ports fill up),
//       prints {"event":"ready"}, then reads commands: "send FILE" (one more request on every
//       connection) or "close". With --close it closes as soon as all are open.
//   load_client latency --port P --request FILE --requests N [--connections K] [--warmup W]
//       K connections opened one after another (so each lands on the next event loop of a
//       server that hands connections out in turn), then N timed requests on each, in turn.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/response_reader.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors besides the connections: the standard streams, epoll, the request file.
constexpr std::size_t kOwnDescriptors = 16;

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "load_client: %s\n", message.c_str());
  std::exit(1);
}

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

class Arguments {
 public:
  Arguments(int argc, char** argv) {
    for (int i = 2; i < argc; ++i) {
      const std::string name = argv[i];
      if (name.rfind("--", 0) != 0) Fail("unexpected argument " + name);
      if (name == "--pause" || name == "--close") {
        values_[name.substr(2)];  // a flag: present, without a value
      } else if (i + 1 < argc) {
        values_[name.substr(2)] = argv[++i];
      } else {
        Fail(name + " needs a value");
      }
    }
  }

  std::string Text(const std::string& name, std::optional<std::string> fallback = std::nullopt) const {
    const auto found = values_.find(name);
    if (found != values_.end()) return found->second;
    if (!fallback) Fail("--" + name + " is required");
    return *fallback;
  }

  std::size_t Number(const std::string& name, std::optional<std::size_t> fallback = std::nullopt) const {
    const auto found = values_.find(name);
    if (found == values_.end()) {
      if (!fallback) Fail("--" + name + " is required");
      return *fallback;
    }
    char* end = nullptr;
    const auto value = std::strtoull(found->second.c_str(), &end, 10);
    if (end == found->second.c_str() || *end != '\0') Fail("--" + name + " takes a number");
    return value;
  }

  bool Flag(const std::string& name) const { return values_.count(name) != 0; }

 private:
  std::map<std::string, std::string> values_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Many connections need many descriptors: this process's own limit is raised to fit.
void AllowDescriptors(std::size_t connections) {
  const rlim_t needed = connections + kOwnDescriptors;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) Fail(SystemError("getrlimit"));
  if (limit.rlim_cur >= needed) return;
  limit.rlim_cur = needed;
  if (limit.rlim_max < needed) limit.rlim_max = needed;  // needs the privilege to raise the hard limit
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    Fail(SystemError("raising the descriptor limit to " + std::to_string(needed)));
  }
}

sockaddr_in Address(const std::string& host, std::size_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) Fail("not an IPv4 address: " + host);
  return address;
}

class Deadline {
 public:
  explicit Deadline(std::size_t seconds) : end_(Clock::now() + std::chrono::seconds(seconds)) {}
  // Milliseconds left, for epoll_wait; fails the run once none are.
  int Left(const std::string& doing) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count();
    if (left <= 0) Fail("timed out " + doing);
    return static_cast<int>(std::min<long long>(left, 1000));
  }

 private:
  Clock::time_point end_;
};

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Non-blocking connections driven by one epoll set. A connection has at most one request
// outstanding; a reply with another status than the expected one counts as an error.
class Pool {
 public:
  // Connections come from `sources` addresses counted up from `source`, when there is one.
  Pool(sockaddr_in target, std::optional<in_addr> source, std::size_t sources, int expected_status)
      : target_(target),
        source_(source),
        sources_(std::max<std::size_t>(sources, 1)),
        expected_status_(expected_status),
        epoll_(::epoll_create1(0)) {
    if (epoll_ < 0) Fail(SystemError("epoll_create1"));
  }
  ~Pool() {
    CloseAll();
    ::close(epoll_);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::size_t size() const { return connections_.size(); }
  std::size_t errors() const { return errors_; }
  std::size_t last_body_size() const { return last_body_size_; }

  // Opens `count` connections; each sends `request` once and reads its reply before it
  // counts as open, and at most `inflight` are unfinished at a time (which also bounds the
  // server's accept queue).
  void Open(std::size_t count, std::size_t inflight, const std::string& request, const Deadline& deadline) {
    request_ = &request;
    issue_limit_ = 0;
    std::size_t unfinished = 0;
    std::size_t done = 0;
    const std::size_t first = connections_.size();
    if (count == 0) return;
    // Connecting from inside the event loop must not move the connections it is reading.
    connections_.reserve(first + count);
    auto top_up = [&] {
      while (unfinished < inflight && connections_.size() - first < count) {
        Connect();
        ++unfinished;
      }
    };
    top_up();
    Drive(deadline, "opening connections", [&](std::size_t, bool) {
      --unfinished;
      ++done;
      top_up();
      return done < count;
    });
  }

  // `total` requests of `request`, spread over the open connections: every connection
  // starts at once and goes on, one request at a time, while requests are left.
  void Exchange(const std::string& request, std::size_t total, const Deadline& deadline) {
    request_ = &request;
    issue_limit_ = total;
    issued_ = 0;
    std::size_t done = 0;
    for (std::size_t i = 0; i < connections_.size() && issued_ < total; ++i) Send(i);
    if (total == 0) return;
    Drive(deadline, "waiting for replies", [&](std::size_t index, bool) {
      ++done;
      if (issued_ < issue_limit_) Send(index);
      return done < total;
    });
  }

  void CloseAll() {
    for (auto& connection : connections_) {
      if (connection.fd >= 0) ::close(connection.fd);
      connection.fd = -1;
    }
    connections_.clear();
  }

 private:
  struct Connection {
    int fd = -1;
    bool connecting = false;
    std::size_t sent = 0;  // of request_
    bool sending = false;
    bench::ResponseReader reader;
  };

  void Connect() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) Fail(SystemError("socket"));
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (source_) {
      // The port is picked at connect, per destination: many connections from one address.
      ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(ntohl(source_->s_addr) + static_cast<std::uint32_t>(connects_++ % sources_));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) Fail(SystemError("bind"));
    }
    Connection connection;
    connection.fd = fd;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) != 0) {
      if (errno != EINPROGRESS) Fail(SystemError("connect"));
      connection.connecting = true;
    }
    const std::size_t index = connections_.size();
    connections_.push_back(std::move(connection));
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.u64 = index;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) Fail(SystemError("epoll_ctl"));
    connections_[index].sending = true;
    connections_[index].sent = 0;
    if (!connections_[index].connecting) Write(index);
  }

  void Send(std::size_t index) {
    ++issued_;
    auto& connection = connections_[index];
    connection.sending = true;
    connection.sent = 0;
    Write(index);
  }

  void Write(std::size_t index) {
    auto& connection = connections_[index];
    while (connection.sending && connection.sent < request_->size()) {
      const ssize_t n =
          ::send(connection.fd, request_->data() + connection.sent, request_->size() - connection.sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        Fail(SystemError("send"));
      }
      connection.sent += static_cast<std::size_t>(n);
    }
    connection.sending = false;
  }

  // Runs the event loop until `on_reply(index, ok)` returns false.
  template <class OnReply>
  void Drive(const Deadline& deadline, const std::string& doing, OnReply on_reply) {
    std::vector<epoll_event> events(1024);
    static char buffer[256 << 10];
    while (true) {
      const int ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), deadline.Left(doing));
      if (ready < 0) {
        if (errno == EINTR) continue;
        Fail(SystemError("epoll_wait"));
      }
      for (int e = 0; e < ready; ++e) {
        const std::size_t index = events[e].data.u64;
        auto& connection = connections_[index];
        if (connection.connecting && (events[e].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
          int error = 0;
          socklen_t length = sizeof error;
          ::getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &length);
          if (error != 0) Fail(std::string("connect: ") + std::strerror(error));
          connection.connecting = false;
        }
        if (connection.connecting) continue;
        if (events[e].events & EPOLLOUT) Write(index);
        if (!(events[e].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) continue;
        const int fd = connection.fd;
        while (true) {
          const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) Fail(n == 0 ? "the server closed a connection" : SystemError("recv"));
          auto replies = connections_[index].reader.Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
          if (connections_[index].reader.failed()) Fail("unreadable reply");
          while (replies-- > 0) {
            const auto& reader = connections_[index].reader;
            last_body_size_ = reader.body_size();
            const bool ok = reader.status() == expected_status_;
            if (!ok) ++errors_;
            if (!on_reply(index, ok)) return;
          }
        }
      }
    }
  }

  sockaddr_in target_;
  std::optional<in_addr> source_;
  std::size_t sources_;
  std::size_t connects_ = 0;
  int expected_status_;
  int epoll_;
  std::vector<Connection> connections_;
  const std::string* request_ = nullptr;
  std::size_t issue_limit_ = 0;
  std::size_t issued_ = 0;
  std::size_t errors_ = 0;
  std::size_t last_body_size_ = 0;
};

std::string WaitForLine() {
  std::string line;
  if (!std::getline(std::cin, line)) return "close";
  return line;
}

void Print(const std::string& json) {
  std::fputs((json + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int RunFixed(const Arguments& args) {
  const auto request = ReadFile(args.Text("request"));
  const auto connections = args.Number("connections");
  const auto requests = args.Number("requests");
  const auto warmup = args.Number("warmup", 0);
  const bool pause = args.Flag("pause");
  AllowDescriptors(connections);
  Pool pool(Address("127.0.0.1", args.Number("port")), std::nullopt, 1, static_cast<int>(args.Number("status", 200)));
  const Deadline deadline(args.Number("timeout", 300));
  pool.Open(connections, connections, request, deadline);
  pool.Exchange(request, warmup, deadline);
  if (pause) {
    Print(R"({"event":"warm"})");
    WaitForLine();
  }
  const auto start = Clock::now();
  pool.Exchange(request, requests, deadline);
  const double seconds = Seconds(start);
  std::ostringstream out;
  out << R"({"event":"done","requests":)" << requests << R"(,"seconds":)" << seconds << R"(,"errors":)" << pool.errors()
      << R"(,"body_bytes":)" << pool.last_body_size() << "}";
  Print(out.str());
  if (pause) WaitForLine();
  return pool.errors() == 0 ? 0 : 1;
}

int RunHold(const Arguments& args) {
  const auto request = ReadFile(args.Text("request"));
  const auto connections = args.Number("connections");
  std::optional<in_addr> source;
  if (const auto text = args.Text("source", ""); !text.empty()) source = Address(text, 0).sin_addr;
  AllowDescriptors(connections);
  Pool pool(Address("127.0.0.1", args.Number("port")), source, args.Number("sources", 1),
            static_cast<int>(args.Number("status", 200)));
  const Deadline deadline(args.Number("timeout", 300));
  auto start = Clock::now();
  pool.Open(connections, args.Number("inflight", 256), request, deadline);
  const std::size_t opened = pool.size();
  auto report = [&](const char* event) {
    std::ostringstream out;
    out << R"({"event":")" << event << R"(","connections":)" << opened << R"(,"seconds":)" << Seconds(start)
        << R"(,"errors":)" << pool.errors() << "}";
    Print(out.str());
  };
  report("ready");
  if (!args.Flag("close")) {
    for (std::string line = WaitForLine(); line != "close"; line = WaitForLine()) {
      if (line.rfind("send ", 0) != 0) Fail("unknown command: " + line);
      const auto next = ReadFile(line.substr(5));
      start = Clock::now();
      pool.Exchange(next, pool.size(), deadline);
      report("ready");
    }
  }
  start = Clock::now();
  pool.CloseAll();
  report("closed");
  return pool.errors() == 0 ? 0 : 1;
}

// A blocking connection for timing one request at a time.
class TimedConnection {
 public:
  explicit TimedConnection(const sockaddr_in& target) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) Fail(SystemError("socket"));
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) Fail(SystemError("connect"));
  }
  ~TimedConnection() { ::close(fd_); }
  TimedConnection(const TimedConnection&) = delete;
  TimedConnection& operator=(const TimedConnection&) = delete;

  // The seconds from the first byte sent to the reply's last byte read.
  double Exchange(const std::string& request) {
    const auto start = Clock::now();
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n < 0) Fail(SystemError("send"));
      sent += static_cast<std::size_t>(n);
    }
    static char buffer[256 << 10];
    while (true) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) Fail(n == 0 ? "the server closed the connection" : SystemError("recv"));
      const auto replies = reader_.Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
      if (reader_.failed()) Fail("unreadable reply");
      if (replies > 1) Fail("more replies than requests");
      if (replies == 1) break;
    }
    return Seconds(start);
  }

  const bench::ResponseReader& reader() const { return reader_; }

 private:
  int fd_;
  bench::ResponseReader reader_;
};

double Percentile(const std::vector<double>& sorted, double q) {
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

int RunLatency(const Arguments& args) {
  const auto request = ReadFile(args.Text("request"));
  const auto count = args.Number("connections", 1);
  const auto requests = args.Number("requests");
  const auto warmup = args.Number("warmup", 0);
  const int expected_status = static_cast<int>(args.Number("status", 200));
  if (requests == 0) Fail("--requests must be at least 1");
  const auto target = Address("127.0.0.1", args.Number("port"));
  const Deadline deadline(args.Number("timeout", 300));
  std::vector<std::unique_ptr<TimedConnection>> connections;
  // One after another, each answered before the next is opened, so they are accepted in order.
  for (std::size_t i = 0; i < count; ++i) {
    connections.push_back(std::make_unique<TimedConnection>(target));
    connections.back()->Exchange(request);
  }
  std::vector<std::vector<double>> samples(count);
  std::size_t errors = 0;
  for (std::size_t round = 0; round < warmup + requests; ++round) {
    deadline.Left("timing requests");
    for (std::size_t i = 0; i < count; ++i) {
      const double seconds = connections[i]->Exchange(request);
      if (connections[i]->reader().status() != expected_status) ++errors;
      if (round >= warmup) samples[i].push_back(seconds * 1e6);
    }
  }
  std::ostringstream out;
  out << R"({"status":)" << connections.front()->reader().status() << R"(,"body_bytes":)"
      << connections.front()->reader().body_size() << R"(,"chunked":)"
      << (connections.front()->reader().chunked() ? "true" : "false") << R"(,"errors":)" << errors
      << R"(,"connections":[)";
  for (std::size_t i = 0; i < count; ++i) {
    auto& sorted = samples[i];
    std::sort(sorted.begin(), sorted.end());
    double sum = 0;
    for (const double v : sorted) sum += v;
    out << (i == 0 ? "" : ",") << R"({"p50_us":)" << Percentile(sorted, 0.5) << R"(,"p90_us":)"
        << Percentile(sorted, 0.9) << R"(,"p99_us":)" << Percentile(sorted, 0.99) << R"(,"max_us":)" << sorted.back()
        << R"(,"mean_us":)" << sum / static_cast<double>(sorted.size()) << "}";
  }
  out << "]}";
  Print(out.str());
  return errors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const Arguments args(argc, argv);
  if (mode == "fixed") return RunFixed(args);
  if (mode == "hold") return RunHold(args);
  if (mode == "latency") return RunLatency(args);
  Fail("usage: load_client fixed|hold|latency --port P --request FILE ... (see the source's head)");
}
