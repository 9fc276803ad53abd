// The loop's ring over a socket pair, for what only the kernel shows.
#include "internal/http/transport/ring.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/process/descriptor.hpp"

namespace http {
namespace {

// Takes completions in the order they come, the receive's bytes as the ring hands them over.
struct Recorder final : RingOwner {
  explicit Recorder(Ring& ring) : ring(ring) {}
  void Completed(unsigned operation, int result, unsigned flags) noexcept override {
    if (operation == 0) ring.ReleaseBuffers();  // as a loop's trim, from a completion before the receive's
    if (operation == 1) received.emplace_back(ring.Received(result, flags));
    ring.Recycle(flags);
  }
  Ring& ring;
  std::vector<std::string> received;
};

// The receive buffers' pages go back while the kernel may have filled one whose completion
// comes later in the same turn: they must go only once that one has been handed over.
TEST(RingTest, BuffersGoBackOnlyOnceTheirBytesHaveBeenHandedOver) {
  auto made = Ring::Make();
  if (!made && Ring::Unavailable(made.error())) GTEST_SKIP() << "no io_uring here: " << made.error().message();
  ASSERT_TRUE(made);
  Ring& ring = **made;
  ASSERT_FALSE(ring.Enable());
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const process::Descriptor mine(ends[0]);
  const process::Descriptor theirs(ends[1]);
  const std::string bytes = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(::write(theirs.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));

  Recorder recorder(ring);
  for (int turn = 0; turn < 3; ++turn) {
    io_uring_prep_nop(ring.Submission(recorder, 0));
    io_uring_sqe* const receive = ring.Submission(recorder, 1);
    io_uring_prep_recv(receive, mine.get(), nullptr, 0, 0);
    receive->flags |= IOSQE_BUFFER_SELECT;
    receive->buf_group = Ring::kBufferGroup;
    while (recorder.received.size() <= static_cast<std::size_t>(turn)) ASSERT_FALSE(ring.Turn());
    EXPECT_EQ(recorder.received.back(), bytes) << "turn " << turn;
    ASSERT_EQ(::write(theirs.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
}

}  // namespace
}  // namespace http
