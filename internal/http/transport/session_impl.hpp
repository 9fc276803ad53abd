#pragma once

// The definitions of BasicSession, for each stream it is made for: TcpSocket in
// session.cpp, and the tests' own.

#include <algorithm>
#include <array>
#include <boost/asio/bind_allocator.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <chrono>
#include <span>
#include <utility>

#include "internal/http/api/buffer_reuse.hpp"
#include "internal/http/transport/linger.hpp"
#include "internal/http/transport/session.hpp"

namespace http {
namespace session_detail {

namespace asio = boost::asio;

inline bool WouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace session_detail

namespace asio = boost::asio;

template <class Stream>
BasicSession<Stream>::BasicSession(Stream stream, const Router& router, MemoryBudget& budget, EventLoop& loop)
    : socket_(std::move(stream)), loop_(loop), budget_(budget, loop), conversation_(router, loop.Storage()) {
  loop_.ConnectionOpened();
}

template <class Stream>
BasicSession<Stream>::~BasicSession() {
  replies_.Count(budget_.Budget(), 0);
  loop_.ConnectionClosed();
}

template <class Stream>
template <class Step>
auto BasicSession<Stream>::Bind(Step step) {
  return asio::bind_allocator(HandlerAllocator<void>(handler_memory_),
                              boost::beast::bind_front_handler(step, this->shared_from_this()));
}

template <class Stream>
void BasicSession<Stream>::Start() {
  socket_.Start();
  DoRead();
}

template <class Stream>
std::size_t BasicSession<Stream>::OwnedCapacity() const {
  return buffers_.input.capacity() + HeapCapacity(buffers_.output) + conversation_.OwnedCapacity();
}

template <class Stream>
bool BasicSession<Stream>::Cover() {
  return budget_.Cover(ReadBudget<BasicSession>::Needed(conversation_, Held()), *this);
}

template <class Stream>
void BasicSession<Stream>::Settle() {
  budget_.Settle(conversation_, Held());
  replies_.Count(budget_.Budget(), Unsent());
}

template <class Stream>
void BasicSession<Stream>::OnGranted() {
  budget_.TakeGranted();
  DoRead();
}

template <class Stream>
void BasicSession<Stream>::Await(asio::socket_base::wait_type what,
                                 void (BasicSession::*step)(boost::system::error_code)) {
  try {
    socket_.async_wait(what, Bind(step));
  } catch (...) {  // not even the wait's memory: the connection ends
    Close();
  }
}

template <class Stream>
void BasicSession<Stream>::DoRead() {
  if (watching_) return;  // the watch still pending calls again once it completes
  if (!Cover()) return;   // in line for memory: OnGranted reads on
  if (std::exchange(quiet_, false)) return WaitForNewInput();
  Await(asio::socket_base::wait_read, &BasicSession::OnReadable);
}

template <class Stream>
void BasicSession<Stream>::WaitForNewInput() {
  try {
    socket_.WaitForNewInput(handler_memory_,
                            [self = this->shared_from_this()](boost::system::error_code ec) { self->OnReadable(ec); });
  } catch (...) {
    Close();
  }
}

template <class Stream>
void BasicSession<Stream>::OnReadable(boost::system::error_code ec) {
  if (ec) return Close();
  if (lingering_) {
    // What the client still sends is read into the loop's buffer and dropped.
    auto& buffer = loop_.Storage().read;
    for (;;) {
      const std::size_t size = socket_.read_some(asio::buffer(buffer), ec);
      lingered_ += size;
      if (session_detail::WouldBlock(ec)) break;
      if (ec || lingered_ >= kLingerBytes) return Close();
    }
    return Await(asio::socket_base::wait_read, &BasicSession::OnReadable);
  }
  if (!ReadSome()) return;
  Proceed();
}

template <class Stream>
bool BasicSession<Stream>::ReadSome() {
  boost::system::error_code ec;
  if (buffers_.input.size() == 0) {
    // Into the loop's buffer, keeping only what remains unanswered.
    auto& buffer = loop_.Storage().read;
    std::size_t size = 0;
    if (conversation_.HeldBytes() == 0) {
      // Between requests the read also tells whether it left the socket empty, which spares
      // the wait after the reply a system call. Not in the middle of a body, where the look
      // beyond would find more of it and only split the read in two.
      const Received received = socket_.ReceiveAndLook(buffer, ec);
      size = received.size;
      empty_after_read_ = received.empty_after;
    } else {
      size = socket_.read_some(asio::buffer(buffer), ec);
      empty_after_read_ = false;
    }
    if (!ec) {
      Converse(std::string_view(buffer.data(), size));
      return true;
    }
  } else {
    empty_after_read_ = false;
    try {
      const std::size_t size = socket_.read_some(buffers_.Prepare(kReadSize), ec);
      if (!ec) {
        buffers_.input.commit(size);
        Converse({});
        return true;
      }
    } catch (...) {
      Abandon();
      return true;
    }
  }
  if (session_detail::WouldBlock(ec)) {
    quiet_ = true;  // EAGAIN comes only when there is neither input nor an error
    DoRead();
    return false;
  }
  if (ec != asio::error::eof) {
    Close();
    return false;
  }
  buffers_.InputEnded(conversation_, loop_.Storage());
  return true;
}

// `fresh` holds bytes just read into the loop's buffer, or nothing when they are in the input.
template <class Stream>
void BasicSession<Stream>::Converse(std::string_view fresh) {
  if (!buffers_.Converse(conversation_, loop_.Storage(), fresh, UnsentReplies::Limit(budget_.Budget()))) {
    return Abandon();
  }
  Settle();
}

template <class Stream>
void BasicSession<Stream>::Offload() {
  offloaded_ = true;
  // The way back is made here, on the loop, so that the job never holds the last reference
  // to the session: it ends where it runs, on the loop.
  if (offload_.Start(loop_, conversation_, [self = this->shared_from_this()] { self->OnWorkDone(); })) return;
  offload_.RunHere(conversation_);
  offloaded_ = false;
  Resume();
}

template <class Stream>
void BasicSession<Stream>::OnWorkDone() {
  offloaded_ = false;
  offload_.Finished();
  if (gone_ || !socket_.is_open()) return Close();  // nobody to answer
  Resume();
  if (!writing_) Proceed();
}

template <class Stream>
void BasicSession<Stream>::Resume() {
  buffers_.Resume(conversation_, loop_.Storage());
  Settle();
}

template <class Stream>
void BasicSession<Stream>::Watch() {
  if (watching_) return;
  quiet_ = false;  // the watch may leave input unread: the next wait must ask the system
  watching_ = true;
  Await(asio::socket_base::wait_read, &BasicSession::OnWatched);
}

template <class Stream>
void BasicSession<Stream>::OnWatched(boost::system::error_code ec) {
  watching_ = false;
  if (ec) return Close();
  if (!conversation_.Deferred()) return DoRead();  // the work is done: this was the read's wait
  const Peeked peeked = socket_.Peek();
  if (peeked == Peeked::kBytes) return;
  if (peeked == Peeked::kNothing) return Watch();
  // The end of the client's side, or a reset: nobody waits for the reply any more.
  gone_ = true;
  offload_.Stop();
}

template <class Stream>
void BasicSession<Stream>::Proceed() {
  for (;;) {
    // A handler deferred its work: it runs elsewhere, or here if it must, and then its
    // reply joins the output.
    if (conversation_.Deferred() && !offloaded_) Offload();
    if (buffers_.output.empty()) break;
    const std::string_view body = conversation_.PendingBody();
    const std::string_view tail = conversation_.PendingTail();
    const std::size_t total = buffers_.output.size() + body.size() + tail.size();
    while (written_ < total) {
      boost::system::error_code ec;
      std::size_t size = 0;
      if (written_ < buffers_.output.size() && body.empty()) {
        size =
            socket_.write_some(asio::buffer(buffers_.output.data() + written_, buffers_.output.size() - written_), ec);
      } else {
        // Head, body and tail in one gather write, from where each was built.
        const std::array<asio::const_buffer, 3> all{asio::buffer(buffers_.output), asio::buffer(body),
                                                    asio::buffer(tail)};
        std::array<asio::const_buffer, 3> rest;
        std::size_t count = 0;
        std::size_t skip = written_;
        for (const auto& piece : all) {
          if (skip >= piece.size()) {
            skip -= piece.size();
            continue;
          }
          rest[count++] = piece + skip;
          skip = 0;
        }
        size = socket_.write_some(std::span<const asio::const_buffer>(rest.data(), count), ec);
      }
      if (session_detail::WouldBlock(ec)) {
        writing_ = true;
        return Await(asio::socket_base::wait_write, &BasicSession::OnWritable);
      }
      if (ec) return Close();
      // A write that goes through shows that no error came with the last read.
      if (std::exchange(empty_after_read_, false)) quiet_ = true;
      written_ += size;
    }
    written_ = 0;
    buffers_.Sent(loop_.Storage());
    if (!body.empty()) conversation_.BodySent();
    replies_.Count(budget_.Budget(), 0);
    // The socket has drained: the requests held back behind the replies come next.
    if (conversation_.OutputFull() && !conversation_.Done()) Converse({});
  }
  if (conversation_.Done()) return DoLinger();
  if (conversation_.Deferred()) return Watch();
  DoRead();
}

template <class Stream>
void BasicSession<Stream>::OnWritable(boost::system::error_code ec) {
  writing_ = false;
  if (ec) return Close();
  Proceed();
}

template <class Stream>
void BasicSession<Stream>::Abandon() {
  buffers_.Abandon(conversation_, loop_.Storage());
  Settle();
}

template <class Stream>
void BasicSession<Stream>::DoLinger() {
  boost::system::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  buffers_.DropInput();
  Settle();
  lingering_ = true;
  try {
    linger_timer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
    linger_timer_->expires_after(kLingerTime);
    linger_timer_->async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->Close();
    });
  } catch (...) {
    return Close();
  }
  Await(asio::socket_base::wait_read, &BasicSession::OnReadable);
}

template <class Stream>
void BasicSession<Stream>::Close() noexcept {
  offload_.Stop();
  try {
    if (linger_timer_) linger_timer_->cancel();
  } catch (...) {  // the timer then ends the session a little later
  }
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace http
