#include "internal/http/transport/tcp_socket.hpp"

#include <sys/socket.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <utility>

namespace http {

namespace asio = boost::asio;

// The look beyond the read takes at most this much of the buffer's end; bytes that arrive
// between the two reads are moved up behind the first read's.
constexpr std::size_t kLookSize = 1024;

TcpSocket::TcpSocket(asio::ip::tcp::socket socket, asio::io_context& context)
    : asio::ip::tcp::socket(std::move(socket)), reactor_(asio::use_service<asio::detail::reactor>(context)) {}

void TcpSocket::Start() {
  boost::system::error_code ignored;
  set_option(asio::ip::tcp::no_delay(true), ignored);
  non_blocking(true, ignored);
}

Peeked TcpSocket::Peek() {
  char byte = 0;
  ssize_t peeked = 0;
  do {
    peeked = ::recv(native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (peeked < 0 && errno == EINTR);
  if (peeked > 0) return Peeked::kBytes;
  if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Peeked::kNothing;
  return Peeked::kEnded;
}

Received TcpSocket::ReceiveAndLook(std::span<char> buffer, boost::system::error_code& ec) {
  ec = {};
  const std::size_t first = buffer.size() > 2 * kLookSize ? buffer.size() - kLookSize : buffer.size() / 2;
  iovec pieces[2] = {{buffer.data(), first}, {buffer.data() + first, buffer.size() - first}};
  mmsghdr messages[2] = {};
  for (int i = 0; i < 2; ++i) {
    messages[i].msg_hdr.msg_iov = &pieces[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  // On a stream socket the second read goes on where the first stopped: it fails with
  // EAGAIN when the first took everything (recvmmsg then gives 1), gives 0 bytes at the end
  // of the stream, or takes what came in between.
  int count = 0;
  do {
    count = ::recvmmsg(native_handle(), messages, 2, MSG_DONTWAIT, nullptr);
  } while (count < 0 && errno == EINTR);
  if (count < 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
    if (errno == EAGAIN || errno == EWOULDBLOCK) ec = asio::error::would_block;
    return {};
  }
  const std::size_t size = messages[0].msg_len;
  if (size == 0) {
    ec = asio::error::eof;
    return {};
  }
  if (count == 1) return {size, true};
  const std::size_t more = messages[1].msg_len;
  if (more != 0 && size < first) std::memmove(buffer.data() + size, buffer.data() + first, more);
  // A second read of 0 bytes is the end of the stream; the next read reports it.
  return {size + more, false};
}

void TcpSocket::StartNewInputWait(asio::detail::reactor_op& wait) {
  assert(!input_wait_pending_);
  input_wait_pending_ = true;
  auto& implementation = impl_.get_implementation();
  wait.ec_ = boost::system::error_code();
  reactor_.start_op(asio::detail::reactor::read_op, implementation.socket_, implementation.reactor_data_, &wait,
                    /*is_continuation=*/true, /*allow_speculative=*/true);
}

}  // namespace http
