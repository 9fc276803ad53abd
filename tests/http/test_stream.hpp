#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "internal/http/transport/handler_memory.hpp"
#include "internal/http/transport/tcp_socket.hpp"

namespace http::testing {

// The other end of a TestStream, which the test holds: what the client sends, how the
// session's reads and writes are split, when they would block, the end and the reset; and
// what the session wrote.
class Peer {
 public:
  explicit Peer(boost::asio::io_context& context) : context_(context) {}

  // Bytes for the session to read, at most `read_size` a read.
  void Send(std::string_view bytes);
  // The end of the client's side, after what it sent.
  void End();
  // The connection is reset: what the session reads or writes next fails.
  void Reset();
  // The writes take `bytes` more before they would block (unbounded unless set).
  void OpenRoom(std::size_t bytes);
  // Drops the session's pending waits uncalled, as a loop destroyed with them pending does:
  // they hold the session, which holds this.
  void Drop();

  // The session waits to read and has nothing it could not write.
  bool AwaitsInput() const { return read_wait_ && !write_wait_; }

  std::size_t read_size = std::numeric_limits<std::size_t>::max();
  std::string written;  // everything the session sent
  bool shut = false;    // the session shut its sending side
  bool closed = false;  // the session closed the stream

 private:
  friend class TestStream;
  using Wait = std::function<void(boost::system::error_code)>;

  bool Readable() const { return !input_.empty() || ended_ || reset_; }
  bool Writable() const { return room_ != 0 || reset_; }
  void Complete(Wait& wait, boost::system::error_code ec = {});

  boost::asio::io_context& context_;
  std::string input_;
  bool ended_ = false;
  bool reset_ = false;
  std::size_t room_ = std::numeric_limits<std::size_t>::max();
  Wait read_wait_;
  Wait write_wait_;
};

// A stream for BasicSession without a socket, on the model of Beast's test stream: reads
// take what the Peer sent, at most its read size, and would block when nothing is there;
// writes go to the Peer within the room it gives; waits complete through the context, as a
// reactor's would.
class TestStream {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  explicit TestStream(std::shared_ptr<Peer> peer) : peer_(std::move(peer)) {}

  void Start() {}
  Received ReceiveAndLook(std::span<char> buffer, boost::system::error_code& ec);
  std::size_t read_some(const boost::asio::mutable_buffer& buffer, boost::system::error_code& ec);
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    if (peer_->reset_) {
      ec = boost::asio::error::connection_reset;
      return 0;
    }
    if (peer_->room_ == 0) {
      ec = boost::asio::error::would_block;
      return 0;
    }
    std::string bytes(boost::asio::buffer_size(buffers), '\0');
    boost::asio::buffer_copy(boost::asio::buffer(bytes), buffers);
    const std::size_t size = std::min(bytes.size(), peer_->room_);
    peer_->written.append(bytes, 0, size);
    if (peer_->room_ != std::numeric_limits<std::size_t>::max()) peer_->room_ -= size;
    return size;
  }
  template <class Handler>
  void async_wait(boost::asio::socket_base::wait_type what, Handler handler) {
    Peer::Wait& wait = what == boost::asio::socket_base::wait_write ? peer_->write_wait_ : peer_->read_wait_;
    wait = [handler = std::make_shared<Handler>(std::move(handler))](boost::system::error_code ec) mutable {
      (*handler)(ec);
    };
    if (peer_->closed) return peer_->Complete(wait, boost::asio::error::operation_aborted);
    if (what == boost::asio::socket_base::wait_write ? peer_->Writable() : peer_->Readable()) peer_->Complete(wait);
  }
  // Here no cheaper than any wait for input.
  template <class Handler>
  void WaitForNewInput(HandlerSlot&, Handler handler) {
    async_wait(boost::asio::socket_base::wait_read, std::move(handler));
  }
  Peeked Peek() const;
  void shutdown(boost::asio::socket_base::shutdown_type, boost::system::error_code& ec);
  void close(boost::system::error_code& ec);
  bool is_open() const { return !peer_->closed; }
  executor_type get_executor() { return peer_->context_.get_executor(); }

 private:
  std::shared_ptr<Peer> peer_;
};

}  // namespace http::testing
