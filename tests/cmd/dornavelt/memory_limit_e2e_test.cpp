// The service binary with its address space limited, as under ulimit -v: clients that make
// it run out of memory fail their own requests, and the service goes on serving.
//
// The limit is set on the running process at its size after a warm-up plus a margin, so
// that it does not depend on the size of the libraries and the allocator's arenas.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <charconv>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/process/cpus.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/expected_replies.hpp"
#include "tests/support/sanitizers.hpp"
#include "tests/support/skip.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUsers = R"([{"username":"alice","password":"wonderland","token":"AliceToken"}])";
constexpr std::string_view kAliceLogin = R"({"username":"alice","password":"wonderland"})";

using test_support::kBannerReply;
using test_support::kFailedReply;

std::string Post(std::string_view path, std::string_view headers, std::string_view body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: a\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string Login(std::string_view body) { return Post("/login", "", body); }

std::string References(std::string_view token, std::string_view term) {
  return Post("/references", "Authorization: Bearer " + std::string(token) + "\r\n",
              R"({"entity":"users","term":")" + std::string(term) + "\"}");
}

// A directory of `count` users "user000000"..., with tokens "Token000000"...
// `count` users; each name ends in `padding`.
std::string Directory(int count, std::string_view padding = {}) {
  std::string text = "[";
  char number[8];
  for (int i = 0; i < count; ++i) {
    const auto end = std::to_chars(number, number + sizeof number, 1000000 + i).ptr;
    const std::string digits(number + 1, end);
    if (i != 0) text += ',';
    text += R"({"username":"user)" + digits + std::string(padding) + R"(","password":"secret)" + digits +
            R"(","token":"Token)" + digits + "\"}";
  }
  return text + "]";
}

// A size from /proc/PID/status: "VmSize:", "VmRSS:".
std::size_t ProcessSize(pid_t pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  std::size_t kilobytes = 0;
  while (status >> key) {
    if (key == name && status >> kilobytes) return kilobytes << 10;
  }
  return 0;
}

// Limits the address space of `pid` to what it uses now plus `margin`.
void LimitAddressSpace(pid_t pid, std::size_t margin) {
  rlimit limit{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, nullptr, &limit), 0);
  limit.rlim_cur = ProcessSize(pid, "VmSize:") + margin;
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &limit, nullptr), 0);
}

// Sends `bytes` on every connection in turn, waiting on none, for a bounded time; a
// connection that the service closed after its error reply takes no more.
void SendToAll(std::vector<std::unique_ptr<e2e::Client>>& clients, std::string_view bytes) {
  std::vector<std::size_t> sent(clients.size(), 0);
  std::size_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + e2e::kPatience;
  while (done < clients.size() && std::chrono::steady_clock::now() < deadline) {
    bool progress = false;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (sent[i] == bytes.size()) continue;
      const auto n = clients[i]->SendSome(bytes.substr(sent[i]));
      sent[i] = n ? sent[i] + *n : bytes.size();
      progress = progress || !n || *n != 0;
      if (sent[i] == bytes.size()) ++done;
    }
    if (!progress) std::this_thread::sleep_for(1ms);
  }
}

class MemoryLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_SUPPORT_SKIP_UNDER_SANITIZER(kSanitized, "its shadow memory does not fit an address-space limit");
  }

  // Starts the service on `users` and serves a request on each event loop, so that their
  // allocators' arenas exist before the limit is set.
  void Start(std::string_view users, const std::string& warm_up) {
    users_ = std::make_unique<e2e::TempFile>(users);
    // One heap for every thread: each further heap of the allocator reserves its address
    // space up front, so that what requests take would not show against the limit until
    // far more than the margin is in use, the more so the more loops there are.
    server_ = std::make_unique<e2e::Server>(
        DORNAVELT_BINARY, e2e::Environment{{"USERS_FILE", users_->Path()}, {"MALLOC_ARENA_MAX", "1"}});
    for (unsigned i = 0; i < process::UsableCpuCount(); ++i) ASSERT_FALSE(server_->Exchange(warm_up).empty());
  }

  // Still up, and answering as before.
  void ExpectServing() {
    EXPECT_TRUE(server_->Running()) << server_->Stderr();
    EXPECT_EQ(server_->Exchange("GET / HTTP/1.1\r\nHost: a\r\n\r\n"), kBannerReply);
    EXPECT_EQ(server_->Exchange(Login(kAliceLogin)),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\nContent-Length: 42\r\n\r\n"
              "{\"username\":\"alice\",\"token\":\"AliceToken\"}\n");
  }

  std::unique_ptr<e2e::TempFile> users_;
  std::unique_ptr<e2e::Server> server_;
};

// Many clients each hold a large unfinished request, more than the limit allows in all;
// then each finishes it. Every one gets the reply it asked for, or the error reply (or, with
// not even memory for that, the close), and the service goes on.
TEST_F(MemoryLimitTest, UnfinishedRequestsBeyondTheLimitFailAlone) {
  const std::string bad_request =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Date: <date>\r\nContent-Length: 12\r\nConnection: close\r\n\r\nBad Request\n";
  const struct {
    std::string start;  // sent by every client first
    std::string rest;   // then this, once all have sent their start
    std::string reply;  // the reply when memory sufficed
    int clients;
  } cases[] = {
      // Heads of a megabyte each.
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(1000000, 'a'), "\r\n\r\n", kBannerReply, 100},
      // Logins whose bodies pass the body's bound by a byte, most of them sent: cut, and so
      // not the JSON object a login needs.
      {"POST /login HTTP/1.1\r\nHost: a\r\nContent-Length: 1048577\r\n\r\n" + std::string(1000000, 'a'),
       std::string(48577, 'a'), bad_request, 100},
  };
  for (const auto& c : cases) {
    Start(kUsers, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    LimitAddressSpace(server_->Pid(), 48 << 20);

    std::vector<std::unique_ptr<e2e::Client>> clients;
    for (int i = 0; i < c.clients; ++i) clients.push_back(std::make_unique<e2e::Client>(server_->Port()));
    // Each part read by the service (or its connection gone) before the next goes.
    for (const std::string* part : {&c.start, &c.rest}) {
      SendToAll(clients, *part);
      ASSERT_TRUE(e2e::AwaitAllRead(server_->Pid()));
    }
    int answered = 0;
    int failed = 0;
    for (auto& client : clients) {
      const std::string reply = e2e::MaskDate(client->ReadReply());
      if (reply == c.reply) {
        ++answered;
      } else {
        EXPECT_TRUE(reply == kFailedReply || reply.empty()) << reply.substr(0, 200);
        ++failed;
      }
    }
    EXPECT_GT(answered, 0);
    EXPECT_GT(failed, 0) << "the limit was never reached";
    clients.clear();
    ExpectServing();
  }
}

// A reply holding a large directory does not fit: that request fails alone.
TEST_F(MemoryLimitTest, ReplyThatCannotHaveItsMemoryFailsAlone) {
  // Each '<' is one byte in the file and six in the reply: the reply needs far more memory
  // than loading the directory could have left free for it.
  std::string users = Directory(200000, std::string(40, '<'));
  users.insert(1, std::string(kUsers.substr(1, kUsers.size() - 2)) + ",");
  Start(users, References("Token000001", "^user000001$"));
  LimitAddressSpace(server_->Pid(), 8 << 20);

  e2e::Client client(server_->Port());
  client.Send(References("Token000001", ""));
  EXPECT_EQ(e2e::MaskDate(client.ReadReply()), kFailedReply);
  ExpectServing();
}

// A client pipelines searches whose replies together are far more than the margin, and
// reads nothing for a while: the replies wait one batch at a time, and all arrive whole.
TEST_F(MemoryLimitTest, PipelinedRepliesAreHeldBackWithinTheLimit) {
  std::string users = Directory(40000);
  users.insert(1, std::string(kUsers.substr(1, kUsers.size() - 2)) + ",");
  const std::string search = References("Token000001", "");
  Start(users, search);
  const std::string expected = server_->Exchange(search);
  ASSERT_GT(expected.size(), 1500000u);
  LimitAddressSpace(server_->Pid(), 64 << 20);

  constexpr int kRequests = 60;  // about 120 MB of replies
  e2e::Client client(server_->Port());
  std::string pipeline;
  for (int i = 0; i < kRequests; ++i) pipeline += search;
  ASSERT_TRUE(client.Send(pipeline + "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  // Reading only once the replies pile up, so that the service holds the rest back.
  ASSERT_TRUE(e2e::AwaitUnsentTo(server_->Pid(), server_->Port(), client));
  for (int i = 0; i < kRequests; ++i) {
    const std::string reply = e2e::MaskDate(client.ReadReply());
    ASSERT_EQ(reply.size(), expected.size()) << i << ": " << reply.substr(0, 200);
    EXPECT_EQ(reply, expected) << i;
  }
  EXPECT_TRUE(e2e::MaskDate(client.ReadReply()).ends_with("dornavelt\n"));
  ExpectServing();
}

}  // namespace
