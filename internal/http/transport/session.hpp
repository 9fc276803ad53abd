#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "internal/http/protocol/conversation.hpp"
#include "internal/http/routing/router.hpp"
#include "internal/http/transport/connection_buffers.hpp"
#include "internal/http/transport/event_loop.hpp"
#include "internal/http/transport/handler_memory.hpp"
#include "internal/http/transport/memory_budget.hpp"
#include "internal/http/transport/offload.hpp"
#include "internal/http/transport/read_budget.hpp"
#include "internal/http/transport/tcp_socket.hpp"

namespace http {

// Room for a session's one pending wait: what it needs here, with some to spare.
inline constexpr std::size_t kSessionOperationSize = 256;

// One accepted connection: waits until it can read, reads, lets its Conversation answer
// everything complete, writes all the replies at once, and closes when the Conversation is
// done. Reading and writing are attempted at once on the non-blocking stream; the loop is
// asked to wait only when the stream cannot go on.
//
// A connection waiting for its next request holds no buffer: it reads into its event
// loop's buffer, and keeps bytes of its own only for a request still unfinished after a
// read, or replies the stream has not yet taken.
//
// Once its unfinished request and the next read pass kConnectionAllowance, the most that
// request may come to hold is taken from `budget` before reading on; when the budget is
// spent the stream is not read (the client's bytes wait in the network) until memory is
// given back. Memory that runs out on the way fails the request in progress alone;
// nothing here throws into the event loop.
//
// The stream is TcpSocket in the service (Session), a scripted one in tests. It offers, as
// TcpSocket does: Start(); ReceiveAndLook(std::span<char>, ec) -> Received; read_some and
// write_some (one buffer, or a span of them), which fail with would_block when they cannot
// go on; async_wait(wait_read or wait_write, handler); WaitForNewInput(HandlerSlot&,
// handler); Peek() -> Peeked; shutdown, close, is_open and get_executor.
template <class Stream>
class BasicSession : public std::enable_shared_from_this<BasicSession<Stream>> {
 public:
  // `stream` belongs to `loop`, and the session runs on it.
  BasicSession(Stream stream, const Router& router, MemoryBudget& budget, EventLoop& loop);
  ~BasicSession();

  // Starts serving. On the loop's thread.
  void Start();

  // The memory of the buffers the connection holds of its own, used or not.
  std::size_t OwnedCapacity() const;

 private:
  friend class ReadBudget<BasicSession>;
  void OnGranted();

  void DoRead();
  // After a read and a write that showed the stream empty: waits for the next input
  // without a system call (TcpSocket::WaitForNewInput).
  void WaitForNewInput();
  void OnReadable(boost::system::error_code ec);
  // Reads once and answers what was read; false when the session waits or closed instead.
  bool ReadSome();
  // Lets the conversation answer `input`, the read buffer or bytes just read into the loop's.
  void Converse(std::string_view input);
  // Writes what is to be sent, or stops, or reads on.
  void Proceed();
  void DoWrite();
  void OnWritable(boost::system::error_code ec);
  // Hands the work a handler deferred to the job queue, or runs it here when it cannot be
  // had; OnWorkDone takes the reply back on the loop.
  void Offload();
  void OnWorkDone();
  // The deferred reply joins what is to be sent.
  void Resume();
  // While the work runs, watches the socket for the client's going: the end of its side or
  // a reset stops the work. Bytes of a next request end the watch; they are read after.
  void Watch();
  void OnWatched(boost::system::error_code ec);
  // The read buffer could not have its memory: the request in progress fails, and its
  // error reply is to be sent.
  void Abandon();
  // Stops sending, then reads and drops what the client still sends, for a bounded time
  // and amount, so that the reply is not lost to a reset when the socket closes.
  void DoLinger();
  void Close() noexcept;

  // The bytes of the unfinished request: unparsed input and what the conversation holds.
  std::size_t Held() const { return buffers_.input.size() + conversation_.HeldBytes(); }
  // The replies it holds unsent: the output, and the pending body and its tail.
  std::size_t Unsent() const {
    return buffers_.output.size() + conversation_.PendingBody().size() + conversation_.PendingTail().size();
  }
  // Takes what is needed to read on; false when the connection has to wait for it.
  bool Cover();
  // Gives back what is no longer needed, and counts the replies held unsent.
  void Settle();
  // `step` as a completion handler that keeps the session alive and uses handler_memory_.
  template <class Step>
  auto Bind(Step step);
  // Waits for the stream to become readable or writable, then `step`; closes when even the
  // wait cannot be had.
  void Await(boost::asio::socket_base::wait_type what, void (BasicSession::*step)(boost::system::error_code));

  Stream socket_;
  EventLoop& loop_;
  ReadBudget<BasicSession> budget_;
  HandlerMemory<kSessionOperationSize> handler_memory_;  // for the one wait pending
  ConnectionBuffers buffers_;                            // an unfinished request's bytes, the replies framed
  std::size_t written_ = 0;                              // of the output, the pending body and its tail
  Conversation conversation_;
  bool empty_after_read_ = false;  // the last read left nothing behind, or an error the next write shows
  bool quiet_ = false;             // nothing to read and no error: the next wait needs no system call
  bool lingering_ = false;
  bool writing_ = false;    // a wait for the socket to take more is pending
  bool offloaded_ = false;  // deferred work runs elsewhere
  bool watching_ = false;   // a wait for input is pending (Watch), which also serves as the next read's
  bool gone_ = false;       // the client went while the work ran
  UnsentReplies replies_;
  OffloadedWork offload_;                                    // the work that runs elsewhere
  std::unique_ptr<boost::asio::steady_timer> linger_timer_;  // only once it lingers
  std::size_t lingered_ = 0;
};

using Session = BasicSession<TcpSocket>;
extern template class BasicSession<TcpSocket>;

}  // namespace http
