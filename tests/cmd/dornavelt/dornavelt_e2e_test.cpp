// The service binary over loopback: start-up, routing, framing and refusals, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/e2e.hpp"
#include "tests/support/sanitizers.hpp"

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

TEST_F(DornaveltTest, AnnouncesItsPort) {
  EXPECT_EQ(server_->StartLine(), "starting dornavelt on port: " + std::to_string(server_->Port()) + "\n");
}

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
  const int port = e2e::FreePort();
  // The shell points standard output at a reader that ends at once, waits for it to be gone
  // and becomes the binary (the same process, so it ends with this test): the start line
  // meets a pipe nobody reads.
  e2e::Process process("/bin/bash", WithPort(users, std::to_string(port)),
                       {"-c", "exec > >(true); sleep 0.2; exec \"$0\"", DORNAVELT_BINARY});
  std::string reply;
  for (int attempt = 0; attempt < 100 && reply.empty(); ++attempt) {
    std::this_thread::sleep_for(50ms);
    e2e::Client client(port);
    if (client.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n")) reply = client.ReadReply();
  }
  EXPECT_EQ(e2e::MaskDate(reply), kBanner);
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
  EXPECT_EQ(process.Wait(300ms), std::nullopt);
  EXPECT_TRUE(process.Running());
  EXPECT_EQ(process.Stderr(), "");
}

TEST(DornaveltStart, EmptyPortMeans8080) {
  const e2e::TempFile users(kUsers);
  e2e::Process process(DORNAVELT_BINARY, WithPort(users, ""));
  // Listening may fail if another program holds 8080; the line comes first either way.
  EXPECT_EQ(process.ReadLine(), "starting dornavelt on port: 8080\n");
}

TEST(DornaveltStart, RunningOutOfMemoryWhileLoadingIsOneLineAndStatus1) {
  if (test_support::kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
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

TEST(DornaveltStart, RunningOutOfDescriptorsPausesAcceptingWithoutEnding) {
  const e2e::TempFile users(kUsers);
  const int port = e2e::FreePort();
  // A hard limit this low leaves room for a few connections only. Under UBSan the binary is
  // a copy built for this test (CMakeLists.txt says why).
  e2e::Process process("/usr/bin/prlimit", WithPort(users, std::to_string(port)),
                       {"--nofile=20:20", "--", DESCRIPTOR_EXHAUSTION_BINARY});
  ASSERT_EQ(process.ReadLine(), "starting dornavelt on port: " + std::to_string(port) + "\n");
  {
    std::vector<std::unique_ptr<e2e::Client>> clients;
    for (int i = 0; i < 24; ++i) clients.push_back(std::make_unique<e2e::Client>(port));
    // The retries come 5 ms apart, but a loaded machine may be slower: wait for two lines.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::ranges::count(process.Stderr(), '\n') < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(
        process.Stderr().starts_with("http: accept error: too many open files; retrying in 5ms\n"
                                     "http: accept error: too many open files; retrying in 10ms\n"))
        << process.Stderr();
  }
  // The descriptors come back once the clients are gone, and serving goes on.
  e2e::Client client(port);
  client.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(e2e::MaskDate(client.ReadReply()), kBanner);
  EXPECT_TRUE(process.Running());
}

}  // namespace
