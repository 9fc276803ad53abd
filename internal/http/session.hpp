#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <string>

#include "internal/http/conversation.hpp"
#include "internal/http/handler_memory.hpp"
#include "internal/http/memory_budget.hpp"
#include "internal/http/router.hpp"

namespace http {

// One accepted socket: reads, lets its Conversation answer everything complete in the
// buffer, writes all the replies at once, and closes when the Conversation is done.
//
// Once its unfinished request and the next read pass kConnectionAllowance, the most that
// request may come to hold is taken from `budget` before reading on; when the budget is
// spent the socket is not read (the client's bytes wait in the network) until memory is
// given back. Memory that runs out on the way fails the request in progress alone;
// nothing here throws into the event loop.
class Session : public std::enable_shared_from_this<Session>, private MemoryBudget::Waiter {
 public:
  Session(boost::asio::ip::tcp::socket socket, const Router& router, MemoryBudget& budget);
  ~Session() override;

  // Starts serving on the socket's own event loop; may be called from any thread.
  void Start();

 private:
  void Begin();
  bool Granted() noexcept override;
  void OnGranted();
  void DoRead();
  void OnRead(boost::system::error_code ec, std::size_t size);
  // Lets the conversation answer what the read buffer holds.
  void Converse();
  // Writes what is to be sent, or stops, or reads on.
  void Proceed();
  void DoWrite();
  void OnWrite(boost::system::error_code ec, std::size_t size);
  // The read buffer could not have its memory: the request in progress fails.
  void Abandon();
  // Stops sending, then reads and drops what the client still sends, for a bounded time
  // and amount, so that the reply is not lost to a reset when the socket closes.
  void DoLinger();
  void OnLinger(boost::system::error_code ec, std::size_t size);
  void Close() noexcept;

  // The bytes of the unfinished request: unparsed input and what the conversation holds.
  std::size_t Held() const { return input_.size() + conversation_.HeldBytes(); }
  // What the connection needs from the budget to read on.
  std::size_t Needed() const;
  // Takes what is needed to read on; false when the connection has to wait for it.
  bool Cover();
  // Gives back what is no longer needed.
  void Settle();
  // `step` as a completion handler that keeps the session alive and uses handler_memory_.
  template <class Step>
  auto Bind(Step step);

  boost::asio::ip::tcp::socket socket_;
  MemoryBudget& budget_;
  std::size_t granted_ = 0;                // taken from budget_ for this connection
  std::size_t wanted_ = 0;                 // waited for
  std::shared_ptr<Session> waiting_self_;  // keeps the session while it waits in line
  HandlerMemory handler_memory_;           // for the one read, write or wake-up pending
  boost::beast::flat_buffer input_;
  std::string output_;
  Conversation conversation_;
  boost::asio::steady_timer linger_timer_;
  std::size_t lingered_ = 0;
};

}  // namespace http
