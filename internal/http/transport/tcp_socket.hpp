#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>
// After the public headers, which the reactor's own parts expect to come first.
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include "internal/http/transport/handler_memory.hpp"

namespace http {

// The wait below is given straight to Asio's reactor, whose interface is Asio's own and
// may change with any release: check it again before moving to another Boost.
static_assert(BOOST_VERSION == 108100, "TcpSocket::StartNewInputWait relies on the epoll reactor of Boost 1.81");

// What a read that also looked beyond itself found.
struct Received {
  std::size_t size = 0;  // bytes at the start of the buffer
  // Nothing more was there, or a pending error was (a reset that came with the bytes),
  // which the next write reports.
  bool empty_after = false;
};

// What waits to be read, looked at without reading it.
enum class Peeked { kBytes, kNothing, kEnded };

// An accepted TCP socket that can learn, in the read itself, that it has nothing more to
// read, and then wait for more input without a system call. It is the stream a Session
// runs on (session.hpp says what a stream offers).
//
// Asio's own wait for readability re-arms the descriptor in epoll on every call (an edge
// that came before the wait would not be reported again), and its speculative read after a
// read that took everything fails with EAGAIN: either way a third system call per request
// beside the receive and the send. Once a read has shown the socket empty, the next edge
// epoll reports is all there is to wait for, and the reactor already watches for it.
class TcpSocket : public boost::asio::ip::tcp::socket {
 public:
  // `socket` is open on `context`, whose reactor the waits go to.
  TcpSocket(boost::asio::ip::tcp::socket socket, boost::asio::io_context& context);

  // Each write is a whole reply, and reads and writes are tried at once, never waited in.
  void Start();

  // Reads what the socket holds into `buffer` and, in the same system call, tries a second
  // read beyond it. `ec` is set as a read_some of the socket would set it.
  Received ReceiveAndLook(std::span<char> buffer, boost::system::error_code& ec);

  // Whether bytes wait, the stream has ended (or was reset), or neither, without reading.
  Peeked Peek();

  // Calls `handler(ec)` once input arrives after the last read, from the loop: at once
  // (posted) if an edge came since such a wait last completed, or none ever did; otherwise
  // on the next edge. The wait lives in `memory`. For use only once a read, and a write
  // since it, showed the socket empty with no error, and one such wait at a time. Closing
  // the socket completes it with operation_aborted; a context destroyed with it pending
  // drops `handler` uncalled.
  template <class Handler>
  void WaitForNewInput(HandlerSlot& memory, Handler handler) {
    void* const room = memory.Allocate(sizeof(InputWait<Handler>));
    StartNewInputWait(
        *std::construct_at(static_cast<InputWait<Handler>*>(room), memory, input_wait_pending_, std::move(handler)));
  }

 private:
  template <class Handler>
  class InputWait : public boost::asio::detail::reactor_op {
   public:
    InputWait(HandlerSlot& memory, bool& pending, Handler handler)
        : reactor_op(boost::system::error_code(), &NewInputSeen, &Complete),
          memory_(memory),
          pending_(pending),
          handler_(std::move(handler)) {}

   private:
    static void Complete(void* owner, boost::asio::detail::operation* base, const boost::system::error_code&,
                         std::size_t) {
      auto* const wait = static_cast<InputWait*>(base);
      Handler handler = std::move(wait->handler_);
      HandlerSlot& memory = wait->memory_;
      // Without an owner the context is going, and the socket may be gone before it.
      if (owner != nullptr) wait->pending_ = false;
      const boost::system::error_code ec = wait->ec_;
      std::destroy_at(wait);
      memory.Deallocate(wait);
      if (owner != nullptr) handler(ec);
    }

    HandlerSlot& memory_;
    bool& pending_;
    Handler handler_;
  };

  // What a wait's perform step returns: done, and nothing left to read, so that the
  // reactor makes the next wait queue rather than complete at once.
  static boost::asio::detail::reactor_op::status NewInputSeen(boost::asio::detail::reactor_op*) {
    return boost::asio::detail::reactor_op::done_and_exhausted;
  }

  void StartNewInputWait(boost::asio::detail::reactor_op& wait);

  boost::asio::detail::reactor& reactor_;
  bool input_wait_pending_ = false;  // one such wait at a time
};

}  // namespace http
