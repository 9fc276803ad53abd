// One session on io_uring over a scripted ring (tests/http/test_ring.hpp), its event loop
// polled on the test's own thread: what goes on the wire however the receives split the
// input and however little each send takes, wherever the client ends or resets; a paused
// connection's receive; the linger's caps; what the connection holds between requests.
#include "internal/http/transport/uring_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/http/transport/event_loop.hpp"
#include "internal/http/transport/linger.hpp"
#include "internal/http/transport/memory_budget.hpp"
#include "internal/http/transport/uring_session_impl.hpp"
#include "tests/http/session_streams.hpp"
#include "tests/http/test_ring.hpp"
#include "tests/http/test_routes.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/expected_replies.hpp"

namespace http {

template class BasicUringSession<testing::TestRing>;

namespace {

using RingSession = BasicUringSession<testing::TestRing>;
using testing::Get;
using testing::kStreams;
using testing::WireOf;

class UringSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override { Drop(); }

  struct Connection {
    std::weak_ptr<RingSession> session;
    testing::TestRing::Client* client;
  };

  // A new connection on a new ring. The session holds itself while its operations are in
  // flight: the test keeps only a weak reference, and sees it go.
  void Open() {
    Drop();
    ring_ = std::make_unique<testing::TestRing>();
    const Connection connection = Connect();
    session_ = connection.session;
    client_ = connection.client;
  }

  // Another connection on the same ring.
  Connection Connect() { return Connect(budget_); }
  Connection Connect(MemoryBudget& budget) {
    auto [socket, client] = ring_->Connect();
    auto session = std::make_shared<RingSession>(std::move(socket), router_, budget, *loop_, *ring_);
    session->Start();
    Settle();
    return {session, &client};
  }

  void Drop() {
    if (!ring_) return;
    client_->Reset();
    Settle();
    ASSERT_TRUE(session_.expired());
    EXPECT_EQ(ring_->unexpected, 0u);
  }

  // Runs the ring and the loop until neither has anything to do now, work left to other
  // threads included.
  void Settle() {
    testing::RunUntilIdle(*loop_, [&] {
      const bool turned = ring_->Turn();
      loop_->Context().restart();
      return loop_->Context().poll() != 0 || turned;
    });
  }

  std::string Exchange(std::string_view bytes) {
    client_->Send(bytes);
    Settle();
    return e2e::MaskDate(std::exchange(client_->written, {}));
  }

  std::size_t Owned() const { return session_.lock()->OwnedCapacity(); }

  const Router router_ = testing::MakeTestRouter();
  MemoryBudget budget_{kRequestBudget};
  const std::unique_ptr<EventLoop> loop_ = EventLoop::Make().value();
  std::unique_ptr<testing::TestRing> ring_;
  std::weak_ptr<RingSession> session_;
  testing::TestRing::Client* client_ = nullptr;
};

TEST_F(UringSessionTest, TheWireIsTheSameWhereverTheReceivesSplitAndHoweverLittleTheSendsTake) {
  for (const std::string& stream : kStreams) {
    SCOPED_TRACE(::testing::PrintToString(stream.substr(0, 60)));
    const std::string expected = WireOf(stream);
    for (std::size_t at = 0; at <= stream.size(); at += stream.size() > 1000 ? 997 : 1) {
      Open();
      client_->Send(stream.substr(0, at));
      Settle();
      client_->Send(stream.substr(at));
      Settle();
      client_->End();
      Settle();
      ASSERT_EQ(e2e::MaskDate(client_->written), expected) << "split at " << at;
      EXPECT_TRUE(session_.expired() && client_->Closed());
    }
    // Completions of a byte, or a few, and sends that take a few bytes each.
    for (const std::size_t size : {std::size_t{1}, std::size_t{64}}) {
      Open();
      client_->receive_size = size;
      client_->send_size = size == 1 ? 3 : 4096;
      client_->Send(stream);
      Settle();
      client_->End();
      Settle();
      ASSERT_EQ(e2e::MaskDate(client_->written), expected) << "receives of " << size;
      EXPECT_EQ(ring_->BuffersOut(), 0u);
    }
  }
}

TEST_F(UringSessionTest, AnEndOrAResetAnywhereClosesAndLetsTheSessionGo) {
  const std::string& stream = kStreams[1];
  for (const bool reset : {false, true}) {
    for (std::size_t at = 0; at <= stream.size(); ++at) {
      SCOPED_TRACE(::testing::Message() << (reset ? "reset" : "end") << " after " << at);
      Open();
      client_->Send(stream.substr(0, at));
      Settle();
      reset ? client_->Reset() : client_->End();
      Settle();
      EXPECT_TRUE(session_.expired()) << "an operation still holds the session";
      EXPECT_TRUE(client_->Closed());
      EXPECT_EQ(budget_.Used(), 0u);
      EXPECT_EQ(ring_->BuffersOut(), 0u);
    }
  }
}

TEST_F(UringSessionTest, WaitingForTheNextRequestItHoldsNoBuffer) {
  for (const std::size_t padding : {0, 15 << 10, 40 << 10}) {
    EXPECT_EQ(Exchange(Get(padding)), test_support::kBannerReply) << padding;
    EXPECT_EQ(Owned(), 0u) << padding;
    EXPECT_TRUE(client_->Receiving());
  }
  const std::string head = "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 60000\r\n\r\n";
  EXPECT_EQ(Exchange(head + std::string(30000, 'b')), "");
  EXPECT_GE(Owned(), 30000u);  // the unfinished request's bytes
  EXPECT_NE(Exchange(std::string(30000, 'b')).find("POST Complete 60000\nbbb"), std::string::npos);
  EXPECT_EQ(Owned(), 0u);
  EXPECT_EQ(ring_->BuffersOut(), 0u);
}

// While its replies are in flight, or a request's work runs elsewhere, the connection parses
// nothing, keeps what comes in order, and past a read's worth stops receiving: the rest waits
// with the client, as it would on epoll. (A multishot receive would take all of it, in every
// buffer the ring has.) Once the sends complete it answers everything, in order, and receives
// again. Requests pipelined behind work that runs elsewhere, with the replies going one at a
// time, take no more of the client's bytes either.
TEST_F(UringSessionTest, APausedConnectionStopsReceivingAndResumesInOrder) {
  std::string stream = "GET /bytes?n=70000 HTTP/1.1\r\nHost: a\r\n\r\n";
  while (stream.size() < 4 * kReadSize) stream += Get(100);
  stream += "GET /bytes?n=5 HTTP/1.1\r\nHost: a\r\n\r\n";
  client_->sends_wait = true;
  client_->Send(stream);
  Settle();
  EXPECT_TRUE(client_->Sending());
  EXPECT_FALSE(client_->Receiving());
  EXPECT_GE(client_->Unreceived(), stream.size() - 2 * kReadSize)
      << "the receive went on while the replies were in flight";
  client_->sends_wait = false;
  Settle();
  EXPECT_TRUE(client_->Receiving());
  client_->End();
  Settle();
  EXPECT_EQ(e2e::MaskDate(client_->written), WireOf(stream));

  Open();
  const std::string later = "GET /later/bytes?n=10 HTTP/1.1\r\nHost: a\r\nX: " + std::string(900, 'p') + "\r\n\r\n";
  std::string deferred;
  while (deferred.size() < 8 * kReadSize) deferred += later;
  client_->Send(deferred);
  for (std::size_t sent = 1; sent <= 40; ++sent) {
    client_->sends_left = 1;
    Settle();
    // What it answered, the request it works on, and a read or two beyond.
    ASSERT_GE(client_->Unreceived(), deferred.size() - (sent + 1) * later.size() - 2 * kReadSize) << sent << " replies";
  }
  client_->sends_left = std::numeric_limits<std::size_t>::max();
  Settle();  // all of it answered before the end, which would stop work in flight
  client_->End();
  Settle();
  EXPECT_EQ(e2e::MaskDate(client_->written), WireOf(deferred));
}

// After its last reply the connection shuts its side and drops what still comes, until the
// client ends, the time is up, or the bytes pass their cap.
TEST_F(UringSessionTest, TheLastReplyIsFollowedByABoundedLinger) {
  const std::string last = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  for (const bool by_time : {true, false}) {
    SCOPED_TRACE(by_time ? "time" : "bytes");
    Open();
    EXPECT_TRUE(Exchange(last).starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(client_->Shut());
    EXPECT_EQ(Exchange(std::string(kLingerBytes / 2, 'x')), "");
    EXPECT_FALSE(session_.expired()) << "it still lingers";
    if (by_time) {
      ring_->Expire();
    } else {
      client_->Send(std::string(kLingerBytes / 2, 'x'));
    }
    Settle();
    EXPECT_TRUE(session_.expired() && client_->Closed());
    EXPECT_EQ(ring_->BuffersOut(), 0u);
  }
}

// While a handler's work runs elsewhere, the receive is its watch: the client's end or a
// reset stops the work (else it would run for a minute), and the session goes.
TEST_F(UringSessionTest, TheClientsGoingStopsDeferredWork) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "end");
    Open();
    client_->Send("GET /slow?ms=60000 HTTP/1.1\r\nHost: a\r\n\r\n");
    ring_->Turn();
    const int stopped = testing::StoppedWorks();
    reset ? client_->Reset() : client_->End();
    Settle();
    EXPECT_EQ(testing::StoppedWorks(), stopped + 1) << "the work ran to its end";
    EXPECT_TRUE(session_.expired() && client_->Closed());
    EXPECT_EQ(client_->written, "");
  }
}

// The kernel may carry a submission out after later ones (a shutdown always goes to a worker
// thread), by which time the descriptor number it names may have passed to the next
// connection. However the ring orders them, nothing of a connection is left on the ring once
// its session has gone, nothing reaches the connection that gets its number next, and that
// one loses no reply.
TEST_F(UringSessionTest, NothingOfAClosedConnectionReachesTheNextOneOnItsNumber) {
  const auto late = [](std::vector<int> opcodes) {
    return [opcodes](const io_uring_sqe& sqe) {
      return std::find(opcodes.begin(), opcodes.end(), sqe.opcode) != opcodes.end();
    };
  };
  const struct {
    const char* name;
    std::function<bool(const io_uring_sqe&)> late;
  } orders[] = {
      {"in order", nullptr},
      {"shutdowns late", late({IORING_OP_SHUTDOWN})},
      {"closes late", late({IORING_OP_CLOSE})},
      {"cancels late", late({IORING_OP_ASYNC_CANCEL, IORING_OP_TIMEOUT_REMOVE})},
      {"all of them late",
       late({IORING_OP_SHUTDOWN, IORING_OP_CLOSE, IORING_OP_ASYNC_CANCEL, IORING_OP_TIMEOUT_REMOVE})},
  };
  // The first connection pipelines past a read while its replies wait (its receive is
  // cancelled), then asks for the close, lingers, and its client ends.
  std::string busy;
  while (busy.size() < 3 * kReadSize) busy += Get(100);
  const std::string last = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  const std::string next = "GET /bytes?n=3 HTTP/1.1\r\nHost: a\r\n\r\n";
  for (const auto& order : orders) {
    SCOPED_TRACE(order.name);
    Open();
    ring_->late = order.late;
    const Connection first = Connect();
    first.client->sends_wait = true;
    first.client->Send(busy);
    Settle();
    first.client->sends_wait = false;
    first.client->Send(last);
    Settle();
    EXPECT_TRUE(first.client->Shut());
    first.client->End();
    Settle();
    if (first.session.expired()) {
      EXPECT_FALSE(ring_->Holds(*first.client)) << "the session has gone, not all of its operations";
    }

    const Connection second = Connect();
    for (int i = 0; i < 3; ++i) {
      second.client->Send(next);
      Settle();
      if (i == 1) {
        ring_->CarryLate();
        Settle();
      }
    }
    EXPECT_EQ(e2e::MaskDate(second.client->written), WireOf(next + next + next));
    EXPECT_FALSE(second.client->Shut());
    EXPECT_EQ(e2e::MaskDate(first.client->written), WireOf(busy + last));
    EXPECT_TRUE(first.session.expired() && first.client->Closed());
    EXPECT_FALSE(ring_->Holds(*first.client));
    second.client->End();
    Settle();
    EXPECT_TRUE(second.session.expired() && second.client->Closed());
    EXPECT_FALSE(ring_->Holds(*second.client));
    EXPECT_EQ(ring_->misdirected, 0u) << "an operation acted on a number its session no longer owned";
    EXPECT_EQ(ring_->unexpected, 0u);
  }
}

// More connections with bytes to read than there are buffers: a receive that finds none waits
// for buffers to come back instead of being armed again at once, only to find none again, and
// while some wait so, others join them rather than pass them.
TEST_F(UringSessionTest, AReceiveThatFindsNoBufferWaitsForBuffersToComeBack) {
  std::string stream;
  while (stream.size() < 8 * kReadSize) stream += Get(100);
  std::vector<Connection> connections;
  for (int i = 0; i < 16; ++i) connections.push_back(Connect());
  for (const Connection& connection : connections) connection.client->Send(stream);
  Settle();
  // Once a line has formed, receives go on no faster than buffers come back: what finds none
  // is mostly each connection's first try. Armed again at once, each of the sixteen would find
  // none every turn but four (532 of them here for 144 that brought bytes); armed beside the
  // line instead of behind it, 140.
  EXPECT_GT(ring_->out_of_buffers, 0u) << "the buffers did not run out";
  EXPECT_LE(ring_->out_of_buffers, 2 * connections.size());
  for (const Connection& connection : connections) {
    connection.client->End();
    Settle();
    EXPECT_EQ(e2e::MaskDate(connection.client->written), WireOf(stream));
    EXPECT_TRUE(connection.session.expired());
  }
}

// While the connections together hold more unsent replies than the process allows, a
// connection answers one request at a time, each once the reply before it has gone: a client
// that does not read makes it hold one reply, not a window of them. Nothing is lost.
TEST_F(UringSessionTest, PastTheBoundOnUnsentRepliesAConnectionHoldsOneReplyAtATime) {
  std::string stream;
  for (int i = 0; i < 30; ++i) stream += "GET /bytes?n=40000 HTTP/1.1\r\nHost: a\r\n\r\n";
  MemoryBudget budget(kRequestBudget, 0);  // any reply held beyond the allowance passes it
  const auto open = [&] {
    const Connection connection = Connect(budget);
    connection.client->sends_wait = true;  // its client reads nothing yet
    connection.client->Send(stream);
    Settle();
    return connection;
  };
  const Connection first = open();
  EXPECT_GE(first.session.lock()->OwnedCapacity(), kUnsentReplyLimit) << "within the bound, a window of replies";
  EXPECT_TRUE(budget.RepliesOver());
  const Connection second = open();
  EXPECT_LT(second.session.lock()->OwnedCapacity(), 3 * 40000u) << "past it, one reply";
  for (const Connection& connection : {first, second}) connection.client->sends_wait = false;
  Settle();
  for (const Connection& connection : {first, second}) {
    EXPECT_EQ(e2e::MaskDate(connection.client->written), WireOf(stream));
    connection.client->Reset();
  }
  Settle();
  EXPECT_TRUE(first.session.expired() && second.session.expired());
  EXPECT_EQ(budget.Replies(), 0u);
}

}  // namespace
}  // namespace http
