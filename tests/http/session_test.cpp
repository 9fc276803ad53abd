// One session on a scripted stream (tests/http/test_stream.hpp), its event loop polled on
// the test's own thread: what goes on the wire however the input is split, however the
// writes block, wherever the client ends or resets; and what the connection holds of its
// own between requests and while one is unfinished. No socket and no sleep: the loopback
// tests of the reactor's own wait are in tcp_socket_test.cpp.
#include "internal/http/transport/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "internal/http/transport/event_loop.hpp"
#include "internal/http/transport/memory_budget.hpp"
#include "internal/http/transport/session_impl.hpp"
#include "tests/http/session_streams.hpp"
#include "tests/http/test_routes.hpp"
#include "tests/http/test_stream.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/expected_replies.hpp"

namespace http {

template class BasicSession<testing::TestStream>;

namespace {

using StreamSession = BasicSession<testing::TestStream>;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override { peer_->Drop(); }

  void Open() {
    if (peer_) peer_->Drop();
    peer_ = std::make_shared<testing::Peer>(loop_->Context());
    session_ = std::make_shared<StreamSession>(testing::TestStream(peer_), router_, budget_, *loop_);
    session_->Start();
    Settle();
  }

  // Runs the loop until it has nothing to do now, work left to other threads included.
  void Settle() {
    testing::RunUntilIdle(*loop_, [&context = loop_->Context()] {
      context.restart();
      return context.poll() != 0;
    });
  }

  // Sends `bytes`, lets the session do all it can with them, and returns what it sent back.
  std::string Exchange(std::string_view bytes) {
    peer_->Send(bytes);
    Settle();
    return e2e::MaskDate(std::exchange(peer_->written, {}));
  }

  const Router router_ = testing::MakeTestRouter();
  MemoryBudget budget_{kRequestBudget};
  const std::unique_ptr<EventLoop> loop_ = EventLoop::Make().value();
  std::shared_ptr<testing::Peer> peer_;
  std::shared_ptr<StreamSession> session_;
};

using testing::Get;
using testing::kStreams;
using testing::WireOf;

TEST_F(SessionTest, TheWireIsTheSameWhereverTheInputSplitsAndTheWritesBlock) {
  for (const std::string& stream : kStreams) {
    SCOPED_TRACE(::testing::PrintToString(stream.substr(0, 60)));
    const std::string expected = WireOf(stream);
    for (std::size_t at = 0; at <= stream.size(); at += stream.size() > 1000 ? 997 : 1) {
      Open();
      peer_->Send(stream.substr(0, at));
      Settle();
      peer_->Send(stream.substr(at));
      Settle();
      peer_->End();
      Settle();
      ASSERT_EQ(e2e::MaskDate(peer_->written), expected) << "split at " << at;
      EXPECT_TRUE(peer_->closed);
    }
    // Reads of a byte at a time, and writes that take a few bytes before they block. The
    // end comes once all is written: an end while a deferred request's work runs is taken
    // for the client's going.
    for (const std::size_t room : {std::size_t{3}, std::size_t{4096}}) {
      if (room * 1000 < expected.size()) continue;  // a few bytes a round: short replies only
      Open();
      peer_->read_size = room == 3 ? 1 : 64;
      peer_->OpenRoom(room);
      peer_->Send(stream);
      const auto write_until = [&](auto done) {
        for (int round = 0; round < 1000000; ++round) {
          Settle();
          if (done() || peer_->closed) return;
          peer_->OpenRoom(room);
        }
      };
      write_until([&] { return peer_->AwaitsInput(); });  // all read, and the replies to it written
      peer_->End();
      write_until([] { return false; });
      ASSERT_EQ(e2e::MaskDate(peer_->written), expected) << "room " << room;
    }
  }
}

TEST_F(SessionTest, AnEndOrAResetAnywhereClosesAndLetsTheSessionGo) {
  const std::string& stream = kStreams[1];
  for (const bool reset : {false, true}) {
    for (std::size_t at = 0; at <= stream.size(); ++at) {
      SCOPED_TRACE(::testing::Message() << (reset ? "reset" : "end") << " after " << at);
      Open();
      peer_->Send(stream.substr(0, at));
      Settle();
      reset ? peer_->Reset() : peer_->End();
      Settle();
      EXPECT_TRUE(peer_->closed);
      EXPECT_EQ(budget_.Used(), 0u);
      EXPECT_EQ(session_.use_count(), 1) << "an operation still holds the session";
    }
  }
}

TEST_F(SessionTest, WaitingForTheNextRequestItHoldsNoBufferWhateverTheLastOnesSize) {
  for (const std::size_t padding : {0, 7 << 10, 15 << 10, 40 << 10}) {
    EXPECT_EQ(Exchange(Get(padding)), test_support::kBannerReply) << padding;
    EXPECT_EQ(session_->OwnedCapacity(), 0u) << padding;
  }
  // Pipelined, and a reply large enough to be sent from where it was built.
  EXPECT_EQ(Exchange(Get(0) + "GET /bytes?n=100000 HTTP/1.1\r\nHost: a\r\n\r\n" + Get(0)),
            test_support::kBannerReply +
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n"
                "Transfer-Encoding: chunked\r\n\r\n186a0\r\n" +
                std::string(100000, 'a') + "\r\n0\r\n\r\n" + test_support::kBannerReply);
  EXPECT_EQ(session_->OwnedCapacity(), 0u);
}

TEST_F(SessionTest, UnfinishedRequestKeepsItsBytesUntilItIsAnswered) {
  const std::string request = Get(20 << 10);
  EXPECT_EQ(Exchange(request.substr(0, 10 << 10)), "");
  EXPECT_GT(session_->OwnedCapacity(), 10000u);  // what the parser has not taken yet
  EXPECT_EQ(Exchange(request.substr(10 << 10)), test_support::kBannerReply);
  EXPECT_EQ(session_->OwnedCapacity(), 0u);

  const std::string head = "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 60000\r\n\r\n";
  EXPECT_EQ(Exchange(head + std::string(30000, 'b')), "");
  EXPECT_GE(session_->OwnedCapacity(), 30000u);
  EXPECT_NE(Exchange(std::string(30000, 'b')).find("POST Complete 60000\nbbb"), std::string::npos);
  EXPECT_EQ(session_->OwnedCapacity(), 0u);
}

// While the connections together hold more unsent replies than the process allows, a
// connection answers one request at a time, each once the reply before it has gone: a client
// that does not read makes it hold one reply, not a window of them. Nothing is lost.
TEST_F(SessionTest, PastTheBoundOnUnsentRepliesAConnectionHoldsOneReplyAtATime) {
  std::string stream;
  for (int i = 0; i < 30; ++i) stream += "GET /bytes?n=40000 HTTP/1.1\r\nHost: a\r\n\r\n";
  MemoryBudget budget(kRequestBudget, 0);  // any reply held beyond the allowance passes it
  const auto open = [&] {
    auto peer = std::make_shared<testing::Peer>(loop_->Context());
    auto session = std::make_shared<StreamSession>(testing::TestStream(peer), router_, budget, *loop_);
    session->Start();
    peer->OpenRoom(0);  // its client reads nothing yet
    peer->Send(stream);
    Settle();
    return std::pair{peer, session};
  };
  const auto [first_peer, first] = open();
  EXPECT_GE(first->OwnedCapacity(), kUnsentReplyLimit) << "within the bound, a window of replies";
  EXPECT_TRUE(budget.RepliesOver());
  const auto [second_peer, second] = open();
  EXPECT_LT(second->OwnedCapacity(), 3 * 40000u) << "past it, one reply";
  for (const auto& peer : {first_peer, second_peer}) peer->OpenRoom(std::numeric_limits<std::size_t>::max());
  Settle();
  EXPECT_EQ(e2e::MaskDate(first_peer->written), WireOf(stream));
  EXPECT_EQ(e2e::MaskDate(second_peer->written), WireOf(stream));
  EXPECT_EQ(budget.Replies(), 0u);
  for (const auto& peer : {first_peer, second_peer}) peer->Drop();
}

}  // namespace
}  // namespace http
