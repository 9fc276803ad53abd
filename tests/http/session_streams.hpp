#pragma once

// What both sessions' tests share: what they feed a connection, the wire it must give, and
// how they run a loop on the test's thread.

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "internal/http/routing/router.hpp"
#include "internal/http/transport/event_loop.hpp"
#include "tests/http/test_routes.hpp"
#include "tests/http/wire.hpp"
#include "tests/support/mask_date.hpp"

namespace http::testing {

// What a connection sends for `stream`, all of it read, then the end of the input.
inline std::string WireOf(std::string_view stream) {
  const Router router = MakeTestRouter();
  Wire wire(router);
  std::string sent = wire.Receive(stream);
  if (!wire.Talk().Done()) sent += wire.InputEnded();
  return e2e::MaskDate(sent);
}

inline const std::string kStreams[] = {
    "GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /bytes?n=3 HTTP/1.1\r\nHost: a\r\n\r\n",
    "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhelloPOST /echo HTTP/1.1\r\nHost: a\r\n"
    "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
    // A reply sent from where it was built, a deferred one, and requests behind them.
    "GET /bytes?n=70000 HTTP/1.1\r\nHost: a\r\n\r\nGET /later/bytes?n=3000 HTTP/1.1\r\nHost: a\r\n\r\n"
    "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
    // The reply closes: what follows is not read.
    "GET /bytes?n=1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n",
    "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n",
    // A body the input's end cuts short is still answered.
    "PUT /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\nabc",
};

inline std::string Get(std::size_t padding) {
  return "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(padding, 'p') + "\r\n\r\n";
}

// Calls `step` (which does what is ready now, and tells whether there was anything) until
// nothing is left to do, the work `loop` left to other threads included.
template <class Step>
void RunUntilIdle(EventLoop& loop, Step step) {
  for (int idle = 0; idle < 2;) {
    if (step()) {
      idle = 0;
    } else if (loop.JobsRunning() != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      ++idle;  // once more, for the mail of a job that just ended
    }
  }
}

}  // namespace http::testing
