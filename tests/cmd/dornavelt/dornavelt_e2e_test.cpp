// The service binary over loopback: start-up, routing, framing and refusals, byte for byte.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/http/transport/ring.hpp"
#include "internal/process/cpus.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/sanitizers.hpp"
#include "tests/support/skip.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUsers = R"([{"username":"alice","password":"wonderland","token":"AliceToken"}])";

const std::string kBanner =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\nContent-Length: 10\r\n\r\n"
    "dornavelt\n";

class DornaveltTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    users_ = std::make_unique<e2e::TempFile>(kUsers);
    server_ = std::make_unique<e2e::Server>(DORNAVELT_BINARY, e2e::Environment{{"USERS_FILE", users_->Path()}});
  }
  static void TearDownTestSuite() {
    server_.reset();
    users_.reset();
  }
  static std::unique_ptr<e2e::TempFile> users_;
  static std::unique_ptr<e2e::Server> server_;
};

std::unique_ptr<e2e::TempFile> DornaveltTest::users_;
std::unique_ptr<e2e::Server> DornaveltTest::server_;

// The line names the port as it was set (0 here), not the one the system picked.
TEST_F(DornaveltTest, AnnouncesItsPort) { EXPECT_EQ(server_->StartLine(), "starting dornavelt on port: 0\n"); }

TEST_F(DornaveltTest, BannerAnswersEveryMethodOnCleanPaths) {
  const struct {
    std::string_view request;
    bool head = false;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"POST /some/other/path?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"},
      {"HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"GET /login/ HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"GET /Login HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"GET /references/x HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"CONNECT //login HTTP/1.1\r\nHost: a\r\n\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_->Exchange(c.request, c.head), c.head ? kBanner.substr(0, kBanner.size() - 10) : kBanner)
        << c.request;
  }
}

TEST_F(DornaveltTest, DecodedSegmentsReachTheEndpoints) {
  const std::string not_allowed =
      "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 12\r\n\r\nNot Allowed\n";
  EXPECT_EQ(server_->Exchange("GET /login HTTP/1.1\r\nHost: a\r\n\r\n"), not_allowed);
  EXPECT_EQ(server_->Exchange("GET /%6Cogin HTTP/1.1\r\nHost: a\r\n\r\n"), not_allowed);
  EXPECT_EQ(server_->Exchange("GET http://a/references HTTP/1.1\r\nHost: a\r\n\r\n"), not_allowed);
}

TEST_F(DornaveltTest, UncleanPathsAreRedirectedWithTheirQuery) {
  EXPECT_EQ(server_->Exchange("GET //login?x=1 HTTP/1.1\r\nHost: a\r\n\r\n"),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /login?x=1\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Date: <date>\r\nContent-Length: 44\r\n\r\n<a href=\"/login?x=1\">Moved Permanently</a>.\n");
  EXPECT_EQ(server_->Exchange("HEAD /x/..?a=1 HTTP/1.1\r\nHost: a\r\n\r\n", true),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /?a=1\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Date: <date>\r\nContent-Length: 39\r\n\r\n");
  EXPECT_EQ(server_->Exchange("POST /a/../login HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n"),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /login\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(server_->Exchange("GET /./ HTTP/1.1\r\nHost: a\r\n\r\n")
                  .starts_with("HTTP/1.1 301 Moved Permanently\r\nLocation: /\r\n"));
}

TEST_F(DornaveltTest, AsteriskTarget) {
  EXPECT_EQ(server_->Exchange("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  e2e::Client client(server_->Port());
  client.Send("GET * HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(e2e::MaskDate(client.ReadReply()),
            "HTTP/1.1 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(client.ClosedByPeer());
}

TEST_F(DornaveltTest, Http10ClosesUnlessAskedToKeepAlive) {
  e2e::Client once(server_->Port());
  once.Send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(e2e::MaskDate(once.ReadUntilClose()), "HTTP/1.0" + kBanner.substr(8));

  e2e::Client kept(server_->Port());
  kept.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(e2e::MaskDate(kept.ReadReply()),
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\nContent-Length: 10\r\n"
            "Connection: keep-alive\r\n\r\ndornavelt\n");
  kept.Send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(e2e::MaskDate(kept.ReadReply()).starts_with("HTTP/1.0 200 OK\r\n"));
  EXPECT_TRUE(kept.ClosedByPeer());
}

TEST_F(DornaveltTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  e2e::Client client(server_->Port());
  client.Send(
      "GET / HTTP/1.1\r\nHost: a\r\n\r\nGET //x HTTP/1.1\r\nHost: a\r\n\r\nPOST /login HTTP/1.1\r\nHost: a\r\n");
  client.Send("Content-Length: 2\r\n\r\n{}GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(e2e::MaskDate(client.ReadReply()), kBanner);
  EXPECT_TRUE(client.ReadReply().starts_with("HTTP/1.1 301 Moved Permanently\r\nLocation: /x\r\n"));
  EXPECT_TRUE(client.ReadReply().starts_with("HTTP/1.1 401 Unauthorized\r\n"));
  EXPECT_EQ(e2e::MaskDate(client.ReadReply()),
            kBanner.substr(0, kBanner.size() - 12) + "Connection: close\r\n\r\ndornavelt\n");
  EXPECT_TRUE(client.ClosedByPeer());
}

TEST_F(DornaveltTest, AmbiguousRequestsAreRefusedAndClosed) {
  const std::string_view requests[] = {
      "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nBad Header: x\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",
  };
  for (const std::string_view request : requests) {
    e2e::Client client(server_->Port());
    client.Send(std::string(request) + "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(
        e2e::MaskDate(client.ReadReply()),
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
        "Date: <date>\r\nContent-Length: 12\r\nConnection: close\r\n\r\nBad Request\n")
        << request;
    EXPECT_TRUE(client.ClosedByPeer()) << request;
  }
  EXPECT_EQ(server_->Exchange("GET / HTTP/1.1\r\nHost: a\r\n\r\n"), kBanner);  // still serving
}

// Start-up without a listener of its own to share.
e2e::Environment WithPort(const e2e::TempFile& users, std::string port) {
  return {{"USERS_FILE", users.Path()}, {"PORT", std::move(port)}};
}

TEST(DornaveltStart, TakenPortPanicsWithExitStatus2) {
  const e2e::TempFile users(kUsers);
  const e2e::Server first(DORNAVELT_BINARY, {{"USERS_FILE", users.Path()}});
  const std::string port = std::to_string(first.Port());
  e2e::Process second(DORNAVELT_BINARY, WithPort(users, port));
  EXPECT_EQ(second.ReadLine(), "starting dornavelt on port: " + port + "\n");
  EXPECT_EQ(second.Wait(), 2);
  EXPECT_EQ(second.Stderr(), "panic: listen tcp :" + port + ": bind: address already in use\n");
  EXPECT_EQ(second.Stdout(), "");
}

TEST(DornaveltStart, OutputsNobodyReadsChangeNothing) {
  const e2e::TempFile users(kUsers);
  // The shell points standard output at a reader that ends at once, waits for it to be gone
  // and becomes the binary (the same process, so it ends with this test): the start line
  // meets a pipe nobody reads.
  e2e::Process process("/bin/bash", WithPort(users, "0"),
                       {"-c", "exec > >(true); wait $!; exec \"$0\"", DORNAVELT_BINARY});
  const auto port = process.AwaitListeningPort();
  ASSERT_TRUE(port) << process.Stderr();
  EXPECT_EQ(e2e::Exchange(*port, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"), kBanner);
}

TEST(DornaveltStart, PortsThatNameNoPortPanic) {
  const e2e::TempFile users(kUsers);
  const struct {
    std::string port;
    std::string reason;
  } cases[] = {
      {"nosuchport", "lookup: servname not supported for ai_socktype"},
      {"65536", "lookup: invalid port"},
  };
  for (const auto& c : cases) {
    e2e::Process process(DORNAVELT_BINARY, WithPort(users, c.port));
    EXPECT_EQ(process.ReadLine(), "starting dornavelt on port: " + c.port + "\n");
    EXPECT_EQ(process.Wait(), 2);
    EXPECT_EQ(process.Stderr(), "panic: listen tcp :" + c.port + ": " + c.reason + "\n");
  }
}

TEST(DornaveltStart, PortZeroListensOnAPortTheSystemPicks) {
  const e2e::TempFile users(kUsers);
  e2e::Process process(DORNAVELT_BINARY, WithPort(users, "0"));
  EXPECT_EQ(process.ReadLine(), "starting dornavelt on port: 0\n");
  const auto port = process.AwaitListeningPort();
  ASSERT_TRUE(port) << process.Stderr();
  EXPECT_NE(*port, 0);
  for (const auto loopback : {e2e::Client::Loopback::kIpv4, e2e::Client::Loopback::kIpv6}) {
    e2e::Client client(*port, loopback);
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(e2e::MaskDate(client.ReadReply()), kBanner);
  }
  EXPECT_EQ(process.Stderr(), "");
}

TEST(DornaveltStart, EmptyPortMeans8080) {
  // In a network namespace of its own, so that the test neither takes 8080 on this
  // machine's interfaces nor depends on its being free.
  const e2e::TempFile users(kUsers);
  const std::vector<std::string> unshare =
      ::geteuid() == 0 ? std::vector<std::string>{"--net", DORNAVELT_BINARY}
                       : std::vector<std::string>{"--user", "--map-root-user", "--net", DORNAVELT_BINARY};
  e2e::Process process("/usr/bin/unshare", WithPort(users, ""), unshare);
  const std::string line = process.ReadLine();
  if (line.empty() && process.Wait() != std::nullopt && process.Stderr().starts_with("unshare: ")) {
    TEST_SUPPORT_SKIP_WITHOUT("network namespaces (" << process.Stderr().substr(0, process.Stderr().find('\n')) << ")");
  }
  EXPECT_EQ(line, "starting dornavelt on port: 8080\n");
  // The namespace's tables hold its listener alone.
  EXPECT_EQ(process.AwaitListeningPort(), 8080) << process.Stderr();
}

TEST(DornaveltStart, RunningOutOfMemoryWhileLoadingIsOneLineAndStatus1) {
  TEST_SUPPORT_SKIP_UNDER_SANITIZER(kSanitized, "its shadow memory does not fit an address-space limit");
  // 64 MiB of names: the file's mapping fits in the limit, the texts read from it do not.
  const std::string name(1 << 20, 'u');
  std::string users = "[";
  users.reserve(65 * name.size());
  for (int i = 0; i < 64; ++i) {
    if (i != 0) users += ',';
    users.append(R"({"username":")").append(name).append(R"(","password":"p","token":"t)");
    users.append(std::to_string(i)).append("\"}");
  }
  users += ']';
  const e2e::TempFile file(users);
  e2e::Process process("/usr/bin/prlimit", WithPort(file, "no-such-port"),
                       {"--as=" + std::to_string(112 << 20), "--", DORNAVELT_BINARY});
  EXPECT_EQ(process.Wait(), 1);
  EXPECT_EQ(process.Stderr(), "users file \"" + file.Path() + "\": out of memory\n");
  EXPECT_EQ(process.Stdout(), "");
}

// The number of the listener's descriptor in the binary: the last descriptor its start-up
// opens. A process gets the lowest free number, and RLIMIT_NOFILE bounds the numbers, so
// with a limit of N the descriptors numbered N and above cannot be had.
int ListenerDescriptor(const std::string& binary, const e2e::TempFile& users) {
  const e2e::Server server(binary, {{"USERS_FILE", users.Path()}});
  const std::vector<e2e::TcpEntry> sockets = e2e::TcpSockets(server.Pid());
  const auto listener = std::ranges::find(sockets, TCP_LISTEN, &e2e::TcpEntry::state);
  if (listener == sockets.end()) {
    ADD_FAILURE() << "no listener among the sockets of " << server.Pid();
    return 0;
  }
  return listener->descriptor;
}

TEST(DornaveltStart, RunningOutOfDescriptorsPausesAcceptingWithoutEnding) {
  const e2e::TempFile users(kUsers);
  // A hard limit a few above what the idle binary holds leaves room for a few connections
  // only. Under UBSan the binary is a copy built for this test (CMakeLists.txt says why).
  const int limit = ListenerDescriptor(DESCRIPTOR_EXHAUSTION_BINARY, users) + 5;
  e2e::Process process(
      "/usr/bin/prlimit", WithPort(users, "0"),
      {"--nofile=" + std::to_string(limit) + ":" + std::to_string(limit), "--", DESCRIPTOR_EXHAUSTION_BINARY});
  ASSERT_EQ(process.ReadLine(), "starting dornavelt on port: 0\n");
  const auto port = process.AwaitListeningPort();
  ASSERT_TRUE(port) << process.Stderr();
  {
    std::vector<std::unique_ptr<e2e::Client>> clients;
    for (int i = 0; i < 24; ++i) clients.push_back(std::make_unique<e2e::Client>(*port));
    // The retries come 5 ms apart, however late: wait for two lines.
    const auto deadline = std::chrono::steady_clock::now() + e2e::kPatience;
    while (std::ranges::count(process.Stderr(), '\n') < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(
        process.Stderr().starts_with("http: accept error: too many open files; retrying in 5ms\n"
                                     "http: accept error: too many open files; retrying in 10ms\n"))
        << process.Stderr();
  }
  // The descriptors come back once the clients are gone, and serving goes on.
  e2e::Client client(*port);
  client.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(e2e::MaskDate(client.ReadReply()), kBanner);
  EXPECT_TRUE(process.Running());
}

// Whatever start-up cannot have ends the process on the fatal path: the line and status 2,
// never an abort or a hang.
TEST(DornaveltStart, ResourcesThatStartUpCannotHavePanic) {
  const e2e::TempFile users(kUsers);
  // Under UBSan the binary is the copy that needs no descriptor for its checks.
  const int listener = ListenerDescriptor(DESCRIPTOR_EXHAUSTION_BINARY, users);
  const struct {
    int descriptors;
    std::string reason;
  } cases[] = {
      {listener, "listen tcp :0: socket: too many open files"},
      {listener - 1, "start event loop: too many open files"},  // the last loop's last descriptor
  };
  for (const auto& c : cases) {
    const std::string limit = std::to_string(c.descriptors);
    e2e::Process process("/usr/bin/prlimit", WithPort(users, "0"),
                         {"--nofile=" + limit + ":" + limit, "--", DESCRIPTOR_EXHAUSTION_BINARY});
    EXPECT_EQ(process.ReadLine(), "starting dornavelt on port: 0\n");
    EXPECT_EQ(process.Wait(), 2) << c.reason;
    EXPECT_EQ(process.Stderr(), "panic: " + c.reason + "\n");
  }
}

// Every event loop but the first runs on a thread of its own. Where there is more than one, a
// limit of no more threads than the one the process starts with ends start-up; a lone loop
// needs no thread, and serves.
TEST(DornaveltStart, AThreadLimitPanicsWhereALoopNeedsAThread) {
  const e2e::TempFile users(kUsers);
  // No more threads than the one it starts with. Root's processes are not held to the limit:
  // as root, the binary runs with another real user and without capabilities (it still
  // owns what root owns, the directory file among them).
  std::vector<std::string> arguments{"/usr/bin/prlimit", "--nproc=1:1", "--", DORNAVELT_BINARY};
  if (::geteuid() == 0) {
    arguments.insert(arguments.begin(), {"--ruid=65534", "--bounding-set=-all", "--inh-caps=-all"});
  }
  // LeakSanitizer needs a thread of its own at the exit.
  e2e::Environment environment = WithPort(users, "0");
  environment.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
  e2e::Process process(::geteuid() == 0 ? "/usr/bin/setpriv" : arguments.front(), environment,
                       ::geteuid() == 0 ? arguments : std::vector<std::string>(arguments.begin() + 1, arguments.end()));
  EXPECT_EQ(process.ReadLine(), "starting dornavelt on port: 0\n");
  if (process::UsableCpuCount() == 1) {
    const auto port = process.AwaitListeningPort();
    ASSERT_TRUE(port) << process.Stderr();
    EXPECT_EQ(e2e::Exchange(*port, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"), kBanner);
    return;
  }
  EXPECT_EQ(process.Wait(), 2);
  EXPECT_EQ(process.Stderr(), "panic: start thread: resource temporarily unavailable\n");
}

// One event loop for each CPU the process may use, each on a thread: as many threads as the
// affinity mask holds CPUs (a sanitizer may add threads of its own).
TEST(DornaveltStart, RunsOneEventLoopForEachCpuOfItsAffinity) {
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) cpus.push_back(cpu);
  }
  const e2e::TempFile users(kUsers);
  std::vector<long> threads;
  for (std::size_t n = 1; n <= cpus.size(); ++n) {
    std::string list = std::to_string(cpus[0]);
    if (n == 2) list.append(",").append(std::to_string(cpus[1]));
    e2e::Process process("/usr/bin/taskset", WithPort(users, "0"), {"-c", list, DORNAVELT_BINARY});
    const auto port = process.AwaitListeningPort();
    ASSERT_TRUE(port) << process.Stderr();
    // Answered by the first loop, which runs once every other loop's thread has started.
    EXPECT_EQ(e2e::Exchange(*port, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"), kBanner) << list;
    threads.push_back(e2e::ThreadCount(process.Pid()));
  }
  const std::vector<long> one_each{1, 2};
  if (!test_support::kSanitized) {
    EXPECT_EQ(threads, std::vector<long>(one_each.begin(), one_each.begin() + threads.size()));
  }
  EXPECT_TRUE(std::ranges::is_sorted(threads) && std::ranges::adjacent_find(threads) == threads.end());
}

// Whether this process could have a ring, asked as the service asks; the binaries the suite
// starts are refused one when it runs with DORNAVELT_TEST_WITHOUT_URING.
bool ServiceCanHaveRings() {
  const char* const refused = std::getenv("DORNAVELT_TEST_WITHOUT_URING");
  if (refused != nullptr && *refused != '\0') return false;
  return http::Ring::Make().has_value();
}

// What a process's descriptors show of its transport: the rings and epoll instances it holds.
struct Transport {
  long rings = 0;
  long polls = 0;
  bool operator==(const Transport&) const = default;
};

Transport TransportOf(pid_t pid) {
  Transport seen;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
       it.increment(error)) {
    std::error_code gone;
    const std::string target = std::filesystem::read_symlink(it->path(), gone).string();
    seen.rings += target == "anon_inode:[io_uring]";
    seen.polls += target == "anon_inode:[eventpoll]";
  }
  return seen;
}

// The transport is chosen once, at start: a ring for each event loop where io_uring can be set
// up, Asio's epoll reactor where it cannot (a seccomp filter, a kernel without it). The one line
// on standard output is the same either way; the descriptors tell which runs.
TEST(DornaveltStart, EachLoopHasARingWhereIoUringCanBeSetUpAndEpollOtherwise) {
  const e2e::TempFile users(kUsers);
  e2e::Server server(DORNAVELT_BINARY, {{"USERS_FILE", users.Path()}});
  EXPECT_EQ(server.StartLine(), "starting dornavelt on port: 0\n");
  ASSERT_EQ(server.Exchange("GET / HTTP/1.1\r\nHost: a\r\n\r\n"), kBanner);
  const long loops = static_cast<long>(process::UsableCpuCount());
  const Transport expected =
      ServiceCanHaveRings() ? Transport{.rings = loops, .polls = 0} : Transport{.rings = 0, .polls = loops};
  // Every loop is up once the process shows what it is expected to show.
  Transport seen = TransportOf(server.Pid());
  for (const auto deadline = std::chrono::steady_clock::now() + e2e::kPatience;
       seen != expected && std::chrono::steady_clock::now() < deadline; seen = TransportOf(server.Pid())) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(seen.rings, expected.rings);
  EXPECT_EQ(seen.polls, expected.polls);
}

}  // namespace
