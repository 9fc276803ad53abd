#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <string>

#include "internal/http/conversation.hpp"
#include "internal/http/router.hpp"

namespace http {

// One accepted socket: reads, lets its Conversation answer everything complete in the
// buffer, writes all the replies at once, and closes when the Conversation is done.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::ip::tcp::socket socket, const Router& router);

  // Runs on the socket's own event loop.
  void Start();

 private:
  void DoRead();
  void OnRead(boost::system::error_code ec, std::size_t size);
  void DoWrite();
  void OnWrite(boost::system::error_code ec, std::size_t size);
  // Stops sending, then reads and drops what the client still sends, for a bounded time
  // and amount, so that the reply is not lost to a reset when the socket closes.
  void DoLinger();
  void OnLinger(boost::system::error_code ec, std::size_t size);
  void Close();

  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer input_;
  std::string output_;
  Conversation conversation_;
  boost::asio::steady_timer linger_timer_;
  std::size_t lingered_ = 0;
};

}  // namespace http
