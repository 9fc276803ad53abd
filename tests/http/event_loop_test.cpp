#include "internal/http/transport/event_loop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "internal/process/descriptor.hpp"

namespace http {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// A descriptor travels to another loop inside a task: run, the task hands it on; dropped
// unrun (the loop ends first), it is closed, not leaked.
TEST(EventLoopTest, MailRunsOnTheLoopOrReleasesWhatItOwns) {
  int ran_fds[2];
  int dropped_fds[2];
  ASSERT_EQ(::pipe(ran_fds), 0);
  ASSERT_EQ(::pipe(dropped_fds), 0);
  ::close(ran_fds[1]);
  ::close(dropped_fds[1]);

  int taken = -1;
  {
    auto loop = EventLoop::Make();
    ASSERT_TRUE(loop);
    EventLoop& running = **loop;
    ASSERT_TRUE(running.Post([&taken, fd = process::Descriptor(ran_fds[0])]() mutable { taken = fd.release(); }));
    std::jthread thread([&running] { EXPECT_FALSE(running.Run()); });
    running.Stop();
  }
  EXPECT_EQ(taken, ran_fds[0]);
  EXPECT_TRUE(IsOpen(taken));
  ::close(taken);

  {
    auto loop = EventLoop::Make();
    ASSERT_TRUE(loop);
    ASSERT_TRUE((*loop)->Post([fd = process::Descriptor(dropped_fds[0])] {}));
  }
  EXPECT_FALSE(IsOpen(dropped_fds[0]));
}

// What closed connections left free in the heaps goes back to the system once the loop has
// been quiet a little while, however few they were: here one, on each transport. While they
// keep closing, not yet.
TEST(EventLoopTest, TheHeapsAreTrimmedAfterEvenOneConnectionCloses) {
  auto epoll = EventLoop::Make(Transport::kEpoll);
  ASSERT_TRUE(epoll);
  EventLoop& loop = **epoll;
  loop.ConnectionOpened();
  loop.ConnectionClosed();
  ASSERT_EQ(loop.Trims(), 0u);
  loop.Context().run_one();  // the trim's timer: nothing else is due
  EXPECT_EQ(loop.Trims(), 1u);
  loop.ConnectionOpened();
  loop.ConnectionOpened();
  loop.ConnectionClosed();
  loop.ConnectionClosed();  // during the delay
  loop.Context().run_one();
  EXPECT_EQ(loop.Trims(), 1u) << "trimmed while connections were closing";
  loop.Context().run_one();
  EXPECT_EQ(loop.Trims(), 2u);

  auto uring = EventLoop::Make(Transport::kUring);
  if (!uring && Ring::Unavailable(uring.error())) GTEST_SKIP() << "no io_uring here: " << uring.error().message();
  ASSERT_TRUE(uring);
  EventLoop& ringed = **uring;
  Ring& ring = *ringed.UringRing();
  ASSERT_FALSE(ring.Enable());
  ringed.ConnectionOpened();
  ringed.ConnectionClosed();
  while (ringed.Trims() == 0) ASSERT_FALSE(ring.Turn());  // each turn waits for a completion
  EXPECT_EQ(ringed.Trims(), 1u);
}

}  // namespace
}  // namespace http
