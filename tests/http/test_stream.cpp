/*
 * Carries out the Peer's controls and the TestStream's reads, peek, shutdown and close over the
 * Peer's shared state: input, end, reset, room, and one stored wait each for reading and writing.
 * A Peer control changes that state and completes the matching wait. async_wait stores a wait and
 * completes it at once if the state already allows. Completions are posted to the context, so
 * handlers run only when the test polls it.
 */
#include "tests/http/test_stream.hpp"

#include <algorithm>
#include <cstring>

namespace http::testing {

namespace asio = boost::asio;

void Peer::Complete(Wait& wait, boost::system::error_code ec) {
  if (!wait) return;
  // Emptying the stored wait before posting makes each completion fire once and frees the slot for
  // the next async_wait.
  asio::post(context_, [wait = std::exchange(wait, nullptr), ec] { wait(ec); });
}

void Peer::Send(std::string_view bytes) {
  input_.append(bytes);
  Complete(read_wait_);
}

void Peer::End() {
  ended_ = true;
  Complete(read_wait_);
}

void Peer::Reset() {
  reset_ = true;
  Complete(read_wait_);
  Complete(write_wait_);
}

void Peer::OpenRoom(std::size_t bytes) {
  room_ = bytes;
  Complete(write_wait_);
}

void Peer::Drop() {
  read_wait_ = nullptr;
  // Destroys the stored handlers without calling them.
  write_wait_ = nullptr;
}

Received TestStream::ReceiveAndLook(std::span<char> buffer, boost::system::error_code& ec) {
  const std::size_t size = read_some(asio::buffer(buffer.data(), buffer.size()), ec);
  // As the second read of a socket finds it: nothing, or a pending error, or the end.
  return {size, !ec && peer_->input_.empty() && !peer_->ended_};
}

std::size_t TestStream::read_some(const asio::mutable_buffer& buffer, boost::system::error_code& ec) {
  ec = {};
  // A reset fails the read even while sent input is still left.
  if (peer_->reset_) {
    ec = asio::error::connection_reset;
    return 0;
  }
  if (peer_->input_.empty()) {
    // With no input, the read gives eof once the client has ended, and would_block otherwise so
    // that the session waits again.
    ec = peer_->ended_ ? make_error_code(asio::error::eof) : make_error_code(asio::error::would_block);
    return 0;
  }
  // With read_size 1 and input "ab", two reads take one byte each.
  const std::size_t size = std::min({buffer.size(), peer_->input_.size(), peer_->read_size});
  std::memcpy(buffer.data(), peer_->input_.data(), size);
  peer_->input_.erase(0, size);
  return size;
}

Peeked TestStream::Peek() const {
  if (peer_->reset_) return Peeked::kEnded;
  if (!peer_->input_.empty()) return Peeked::kBytes;
  return peer_->ended_ ? Peeked::kEnded : Peeked::kNothing;
}

void TestStream::shutdown(asio::socket_base::shutdown_type, boost::system::error_code& ec) {
  ec = {};
  peer_->shut = true;
}

void TestStream::close(boost::system::error_code& ec) {
  ec = {};
  if (peer_->closed) return;
  peer_->closed = true;
  peer_->Complete(peer_->read_wait_, asio::error::operation_aborted);
  peer_->Complete(peer_->write_wait_, asio::error::operation_aborted);
}

}  // namespace http::testing
