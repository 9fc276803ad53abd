#include "internal/http/session.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <chrono>

#include "internal/http/buffer_reuse.hpp"

namespace http {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::size_t kLingerBytes = 4 << 20;
constexpr auto kLingerTime = std::chrono::seconds(2);

}  // namespace

Session::Session(asio::ip::tcp::socket socket, const Router& router)
    : socket_(std::move(socket)), conversation_(router), linger_timer_(socket_.get_executor()) {}

void Session::Start() {
  boost::system::error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);  // each write is a whole reply
  DoRead();
}

void Session::DoRead() {
  socket_.async_read_some(input_.prepare(kReadSize),
                          boost::beast::bind_front_handler(&Session::OnRead, shared_from_this()));
}

void Session::OnRead(boost::system::error_code ec, std::size_t size) {
  if (ec == asio::error::eof) {
    conversation_.InputEnded(output_);
  } else if (ec) {
    return Close();
  } else {
    input_.commit(size);
    const auto* data = static_cast<const char*>(input_.data().data());
    input_.consume(conversation_.Receive(std::string_view(data, input_.size()), output_));
    if (input_.size() == 0) ClearKeepingLittle(input_);
  }
  if (!output_.empty()) return DoWrite();
  if (conversation_.Done()) return DoLinger();
  DoRead();
}

void Session::DoWrite() {
  asio::async_write(socket_, asio::buffer(output_),
                    boost::beast::bind_front_handler(&Session::OnWrite, shared_from_this()));
}

void Session::OnWrite(boost::system::error_code ec, std::size_t) {
  if (ec) return Close();
  ClearKeepingLittle(output_);
  if (conversation_.Done()) return DoLinger();
  DoRead();
}

void Session::DoLinger() {
  boost::system::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  linger_timer_.expires_after(kLingerTime);
  linger_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->Close();
  });
  input_.clear();
  socket_.async_read_some(input_.prepare(kReadSize),
                          boost::beast::bind_front_handler(&Session::OnLinger, shared_from_this()));
}

void Session::OnLinger(boost::system::error_code ec, std::size_t size) {
  lingered_ += size;
  if (ec || lingered_ >= kLingerBytes) return Close();
  socket_.async_read_some(input_.prepare(kReadSize),
                          boost::beast::bind_front_handler(&Session::OnLinger, shared_from_this()));
}

void Session::Close() {
  linger_timer_.cancel();
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace http
