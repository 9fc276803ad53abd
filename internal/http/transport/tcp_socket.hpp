#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>
// After the public headers, which the reactor's own parts expect to come first.
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <cstddef>
#include <span>

namespace http {

// The wait below is given straight to Asio's reactor, whose interface is Asio's own and
// may change with any release: check it again before moving to another Boost.
static_assert(BOOST_VERSION == 108100, "TcpSocket::StartNewInputWait relies on the epoll reactor of Boost 1.81");

// An accepted TCP socket that can learn, in the read itself, that it has nothing more to
// read, and then wait for more input without a system call.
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

  struct Received {
    std::size_t size = 0;  // bytes at the start of the buffer
    // Nothing more was there, or a pending error was (a reset that came with the bytes),
    // which the next write reports.
    bool empty_after = false;
  };
  // Reads what the socket holds into `buffer` and, in the same system call, tries a second
  // read beyond it. `ec` is set as a read_some of the socket would set it.
  Received ReceiveAndLook(std::span<char> buffer, boost::system::error_code& ec);

  // Queues `wait` on the reactor for input that arrives after the last read. It completes
  // at once (posted) if an edge came since such a wait last completed, or none ever did;
  // otherwise on the next edge. For use only once a read, and a write since it, showed the
  // socket empty with no error, and one such wait at a time. Closing the socket completes
  // it with operation_aborted; a context destroyed with it pending calls it with no owner.
  void StartNewInputWait(boost::asio::detail::reactor_op& wait);

  // What a wait's perform step returns: done, and nothing left to read, so that the
  // reactor makes the next wait queue rather than complete at once.
  static boost::asio::detail::reactor_op::status NewInputSeen(boost::asio::detail::reactor_op*) {
    return boost::asio::detail::reactor_op::done_and_exhausted;
  }

 private:
  boost::asio::detail::reactor& reactor_;
};

}  // namespace http
