// The server layer over real loopback sockets, on the test route table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/http/transport/linger.hpp"
#include "internal/process/cpus.hpp"
#include "tests/support/e2e.hpp"

namespace {

using namespace std::chrono_literals;

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<e2e::Server>(HTTP_TEST_SERVER_BINARY); }
  static void TearDownTestSuite() { server_.reset(); }
  static std::unique_ptr<e2e::Server> server_;
};

std::unique_ptr<e2e::Server> ServerTest::server_;

std::string Head(std::string_view type, std::string_view framing) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) + "\r\nDate: <date>\r\n" + std::string(framing) +
         "\r\n";
}

TEST_F(ServerTest, ReplyBufferDecidesTheFramingOnTheWire) {
  EXPECT_EQ(server_->Exchange("GET /bytes?n=2048 HTTP/1.1\r\nHost: a\r\n\r\n"),
            Head("text/plain; charset=utf-8", "Content-Length: 2048\r\n") + std::string(2048, 'a'));
  EXPECT_EQ(server_->Exchange("GET /bytes?n=2049 HTTP/1.1\r\nHost: a\r\n\r\n"),
            Head("text/plain; charset=utf-8", "Transfer-Encoding: chunked\r\n") + "801\r\n" + std::string(2049, 'a') +
                "\r\n0\r\n\r\n");

  e2e::Client client(server_->Port());
  client.Send("GET /bytes?n=2049 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(
      e2e::MaskDate(client.ReadUntilClose()),
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n\r\n" + std::string(2049, 'a'));
}

TEST_F(ServerTest, KeepsAConnectionAcrossRequestsAndPipelines) {
  e2e::Client client(server_->Port());
  client.Send("GET /bytes?n=3 HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(client.ReadReply().ends_with("\r\n\r\naaa"));
  client.Send(
      "GET /bytes?n=1 HTTP/1.1\r\nHost: a\r\n\r\nGET /bytes?n=3000 HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /bytes?n=2 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(client.ReadReply().ends_with("\r\n\r\na"));
  EXPECT_TRUE(client.ReadReply().ends_with("\r\n0\r\n\r\n"));
  EXPECT_EQ(e2e::MaskDate(client.ReadReply()),
            Head("text/plain; charset=utf-8", "Content-Length: 2\r\nConnection: close\r\n") + "aa");
  EXPECT_TRUE(client.ClosedByPeer());
}

TEST_F(ServerTest, ContinueComesBeforeTheBodyIsSent) {
  e2e::Client client(server_->Port());
  client.Send("POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(client.ReadReply(), "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send("body");
  EXPECT_TRUE(client.ReadReply().ends_with("\r\n\r\nPOST Complete 4\nbody"));
}

TEST_F(ServerTest, ReplyToACutBodyArrivesBeforeTheClose) {
  e2e::Client client(server_->Port());
  const std::size_t size = 3 << 20;
  client.Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
  client.Send(std::string(size, 'x'));
  const std::string reply = client.ReadReply();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 200);
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(reply.find("POST Cut 1048576\n"), std::string::npos);
  EXPECT_EQ(client.ReadUntilClose(), "");
}

TEST_F(ServerTest, HalfClosedClientStillGetsTheReplyToItsBrokenBody) {
  e2e::Client client(server_->Port());
  client.Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc");
  client.ShutdownSend();
  EXPECT_TRUE(client.ReadReply().ends_with("Connection: close\r\n\r\nPOST Broken 3\nabc"));
  EXPECT_TRUE(client.ClosedByPeer());
}

// A connection whose last read left nothing behind waits for the next input without asking
// the system again; the end of the client's side or a reset must still reach it, whether
// they come with a request, after its reply, or after half of the next one.
TEST_F(ServerTest, AnEndOrAResetIsSeenWhereverItComes) {
  const std::string get = "GET /bytes?n=1 HTTP/1.1\r\nHost: a\r\n\r\n";
  for (const int replies_before : {0, 1, 3}) {
    SCOPED_TRACE(testing::Message() << replies_before << " replies before");
    // The end with the last request, alone after its reply, and after half a request.
    for (const std::string& last : {get, std::string(), get.substr(0, 10)}) {
      e2e::Client client(server_->Port());
      for (int i = 0; i < replies_before; ++i) {
        client.Send(get);
        ASSERT_TRUE(client.ReadReply().ends_with("\r\n\r\na"));
      }
      client.SendAndEnd(last);
      if (last == get) {
        EXPECT_TRUE(client.ReadReply().ends_with("\r\n\r\na"));
      }
      EXPECT_TRUE(client.ClosedByPeer()) << "the end came after " << last.size() << " bytes";
    }
  }

  // A reset, with or without half a request before it: the server lets the connection go.
  const auto descriptors = [] { return e2e::DescriptorCount(server_->Pid()); };
  const long before = descriptors();
  for (const std::string& last : {std::string(), get.substr(0, 10)}) {
    for (int i = 0; i < 20; ++i) {
      e2e::Client client(server_->Port());
      client.Send(get);
      ASSERT_TRUE(client.ReadReply().ends_with("\r\n\r\na"));
      client.Send(last);
      ASSERT_TRUE(e2e::AwaitAllRead(server_->Pid())) << "the server reads the half request before the reset";
      client.Reset();
    }
  }
  long now = descriptors();
  for (const auto deadline = std::chrono::steady_clock::now() + e2e::kPatience;
       now > before && std::chrono::steady_clock::now() < deadline; now = descriptors()) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(now, before) << "connections reset by their clients are still open";
}

TEST_F(ServerTest, MalformedRequestIsRefusedAndTheConnectionClosed) {
  e2e::Client client(server_->Port());
  client.Send(
      "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(client.ReadReply().starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_TRUE(client.ClosedByPeer());
}

// A whole head whose version is cut short is answered at once, not left waiting for bytes
// that will not come.
TEST_F(ServerTest, AHeadWithAShortVersionIsAnsweredAtOnce) {
  e2e::Client client(server_->Port());
  client.Send("GET / HTT\r\n\r\n");
  EXPECT_TRUE(client.ReadReply().starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_TRUE(client.ClosedByPeer());
}

TEST_F(ServerTest, AStalledClientDelaysNoOtherConnection) {
  // Half-sent heads on every event loop: connections are handed out in turn.
  const unsigned loops = process::UsableCpuCount();
  std::vector<std::unique_ptr<e2e::Client>> stalled;
  for (unsigned i = 0; i < loops; ++i) {
    stalled.push_back(std::make_unique<e2e::Client>(server_->Port()));
    stalled.back()->Send("GET /bytes?n=1 HTTP/1.1\r\nHo");
  }
  for (unsigned i = 0; i < loops; ++i) {
    EXPECT_EQ(server_->Exchange("GET /bytes?n=2 HTTP/1.1\r\nHost: a\r\n\r\n"),
              Head("text/plain; charset=utf-8", "Content-Length: 2\r\n") + "aa");
  }
  // And the stalled ones are answered once their heads are whole.
  for (const auto& client : stalled) {
    client->Send("st: a\r\n\r\n");
    EXPECT_TRUE(client->ReadReply().ends_with("\r\n\r\na"));
  }
}

// Connections are handed to the event loops in turn: of as many opened one after the other
// as there are loops, and one more, each is served by a thread of its own but the last, which
// comes back to the first one's (one loop serves them all).
TEST_F(ServerTest, ConnectionsOpenedInTurnGoToTheLoopsInTurn) {
  const unsigned loops = process::UsableCpuCount();
  std::vector<std::string> threads;
  for (unsigned i = 0; i <= loops; ++i) {
    const std::string reply = server_->Exchange("GET /thread HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    threads.push_back(reply.substr(reply.find("\r\n\r\n")));
  }
  EXPECT_EQ(threads.back(), threads.front());
  threads.pop_back();
  std::ranges::sort(threads);
  EXPECT_EQ(std::ranges::adjacent_find(threads), threads.end()) << "two loops on one thread";
}

TEST_F(ServerTest, OneListenerAnswersIpv4AndIpv6) {
  for (const auto loopback : {e2e::Client::Loopback::kIpv4, e2e::Client::Loopback::kIpv6}) {
    e2e::Client client(server_->Port(), loopback);
    ASSERT_TRUE(client.Connected());
    client.Send("GET /bytes?n=1 HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(e2e::MaskDate(client.ReadReply()), Head("text/plain; charset=utf-8", "Content-Length: 1\r\n") + "a");
  }
}

// After a reply that closes the connection, what the client still sends is read and dropped
// so that the reply is not lost to a reset, but only for 2 s and 4 MiB.
TEST_F(ServerTest, LingeringCloseStopsAtItsTimeCap) {
  // Taken before the request: the linger begins after it, so that however late this client
  // runs, the linger cannot have ended sooner than its time after this.
  const auto start = std::chrono::steady_clock::now();
  e2e::Client client(server_->Port());
  client.Send("GET * HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(client.ReadReply().starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_TRUE(client.ClosedByPeer());  // the server's side is shut at once
  // While the linger lasts, bytes are read and dropped; once it is over, the closed socket
  // answers them with a reset and sending fails. A linger without its time cap lasts as long
  // as the client sends.
  while (client.Send("x") && std::chrono::steady_clock::now() - start < e2e::kPatience) {
    std::this_thread::sleep_for(50ms);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, http::kLingerTime);
  EXPECT_LT(elapsed, e2e::kPatience);
}

TEST_F(ServerTest, LingeringCloseStopsAtItsByteCap) {
  e2e::Client client(server_->Port());
  client.Send("GET * HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(client.ReadReply().starts_with("HTTP/1.1 400 Bad Request\r\n"));
  // Loopback carries far more than 4 MiB in the 2 s the linger may last: if sending fails
  // long before that much more has gone, the byte cap ended it.
  const std::string chunk(64 << 10, 'x');
  std::size_t sent = 0;
  while (sent < (256u << 20) && client.Send(chunk)) sent += chunk.size();
  EXPECT_GE(sent, 4u << 20);
  EXPECT_LT(sent, 64u << 20);
}

// Connections that end after a few replies, by the server's close or by the client's, beside
// connections kept for many, on every loop in turn: each close gives up a descriptor number
// that the next connection, often on another loop, is given at once. Nothing of the closed
// one may reach it: every reply comes whole, and no completion came unlooked for.
TEST_F(ServerTest, ConnectionsClosingBesideKeptOnesLoseNoReply) {
  const unsigned threads = 2 * std::clamp(process::UsableCpuCount(), 2u, 4u);
  constexpr int kConnections = 300;  // for each thread, one after the other
  const std::string get = "GET /bytes?n=2 HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string last = "GET /bytes?n=1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  std::atomic<int> lost{0};
  {
    std::vector<std::jthread> clients;
    for (unsigned t = 0; t < threads; ++t) {
      clients.emplace_back([&, kept = t % 2 == 1] {
        for (int i = 0; i < kConnections; ++i) {
          e2e::Client client(server_->Port());
          bool whole = client.Connected();
          for (int r = 0; whole && r < (kept ? 20 : 1 + i % 3); ++r) {
            whole = client.Send(get) && client.ReadReply().ends_with("\r\n\r\naa");
          }
          // Every other one asks the server to close, which shuts its side and lingers.
          if (whole && i % 2 == 0) {
            whole = client.Send(last) && client.ReadReply().ends_with("\r\n\r\na") && client.ClosedByPeer();
          }
          if (!whole) ++lost;
        }
      });
    }
  }
  EXPECT_EQ(lost.load(), 0) << "connections that lost a reply";
  const std::string ring = server_->Exchange("GET /ring HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(ring.ends_with("\r\n\r\nunexpected 0\n")) << ring;
}

}  // namespace
