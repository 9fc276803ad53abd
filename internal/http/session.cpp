#include "internal/http/session.hpp"

#include <algorithm>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <chrono>
#include <utility>

#include "internal/http/buffer_reuse.hpp"

namespace http {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::size_t kLingerBytes = 4 << 20;
constexpr auto kLingerTime = std::chrono::seconds(2);

std::size_t BeyondAllowance(std::size_t bytes) {
  return bytes > kConnectionAllowance ? bytes - kConnectionAllowance : 0;
}

}  // namespace

Session::Session(asio::ip::tcp::socket socket, const Router& router, MemoryBudget& budget)
    : socket_(std::move(socket)), budget_(budget), conversation_(router), linger_timer_(socket_.get_executor()) {}

Session::~Session() {
  if (granted_ != 0) budget_.Give(granted_);
}

template <class Step>
auto Session::Bind(Step step) {
  return asio::bind_allocator(HandlerAllocator<void>(handler_memory_),
                              boost::beast::bind_front_handler(step, shared_from_this()));
}

void Session::Start() { asio::post(socket_.get_executor(), Bind(&Session::Begin)); }

void Session::Begin() {
  boost::system::error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);  // each write is a whole reply
  DoRead();
}

// Nothing while the unfinished request and one more read fit in the allowance; beyond it,
// the most the request may come to hold, so that a request once let in finishes without
// waiting again.
std::size_t Session::Needed() const {
  if (conversation_.Done()) return 0;
  const std::size_t held = Held();
  if (held + kReadSize <= kConnectionAllowance) return 0;
  return BeyondAllowance(std::max(held, conversation_.MostHeld()) + kReadSize);
}

bool Session::Cover() {
  const std::size_t needed = Needed();
  if (needed <= granted_) return true;
  // A request let in may still pass its bound by a read (the start of the next one in the
  // same read): that little is taken without waiting.
  if (granted_ != 0 && needed - granted_ <= kReadSize) {
    budget_.Take(needed - granted_);
    granted_ = needed;
    return true;
  }
  // Anyone who waits holds nothing of the budget, so that those let in can always finish
  // and give back; waiting never holds up what it waits for.
  if (granted_ != 0) budget_.Give(std::exchange(granted_, 0));
  if (budget_.TryTake(needed)) {
    granted_ = needed;
    return true;
  }
  wanted_ = needed;
  waiting_self_ = shared_from_this();
  budget_.Wait(*this, wanted_);
  return false;
}

void Session::Settle() {
  const std::size_t needed = Needed();
  if (granted_ > needed) {
    budget_.Give(granted_ - needed);
    granted_ = needed;
  }
}

// On whichever thread gave the memory back: only the wake-up is sent from here, with the
// session's own handler memory, which nothing else uses while it waits.
bool Session::Granted() noexcept {
  try {
    asio::post(socket_.get_executor(), asio::bind_allocator(HandlerAllocator<void>(handler_memory_),
                                                            [self = waiting_self_] { self->OnGranted(); }));
    return true;
  } catch (...) {
    return false;
  }
}

void Session::OnGranted() {
  granted_ += wanted_;
  wanted_ = 0;
  waiting_self_.reset();
  DoRead();
}

void Session::DoRead() {
  if (!Cover()) return;  // in line for memory: OnGranted reads on
  try {
    // A head that outgrows what a connection keeps gets room for the longest head at once,
    // as the budget has given: growing by doubling would leave each step behind in the heap.
    if (input_.size() + kReadSize > kKeptCapacity && input_.capacity() < kHeaderLimit + kReadSize) {
      input_.reserve(kHeaderLimit + kReadSize);
    }
    socket_.async_read_some(input_.prepare(kReadSize), Bind(&Session::OnRead));
  } catch (...) {
    Abandon();
  }
}

void Session::OnRead(boost::system::error_code ec, std::size_t size) {
  if (ec == asio::error::eof) {
    conversation_.InputEnded(output_);
  } else if (ec) {
    return Close();
  } else {
    input_.commit(size);
    Converse();
  }
  Proceed();
}

void Session::Converse() {
  const auto* data = static_cast<const char*>(input_.data().data());
  input_.consume(conversation_.Receive(std::string_view(data, input_.size()), output_));
  KeepLittle(input_);
  Settle();
}

void Session::Proceed() {
  if (!output_.empty()) return DoWrite();
  if (conversation_.Done()) return DoLinger();
  DoRead();
}

void Session::DoWrite() {
  try {
    asio::async_write(socket_, asio::buffer(output_), Bind(&Session::OnWrite));
  } catch (...) {
    Close();
  }
}

void Session::OnWrite(boost::system::error_code ec, std::size_t) {
  if (ec) return Close();
  ClearKeepingLittle(output_);
  // The socket has drained: the requests held back behind the replies come next.
  if (conversation_.OutputFull() && !conversation_.Done()) Converse();
  Proceed();
}

void Session::Abandon() {
  input_.clear();
  input_.shrink_to_fit();  // given back before the error reply needs memory
  conversation_.Abandon(output_);
  Settle();
  Proceed();
}

void Session::DoLinger() {
  boost::system::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  ClearKeepingLittle(input_);
  Settle();
  try {
    linger_timer_.expires_after(kLingerTime);
    linger_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->Close();
    });
    socket_.async_read_some(input_.prepare(kReadSize), Bind(&Session::OnLinger));
  } catch (...) {
    Close();
  }
}

void Session::OnLinger(boost::system::error_code ec, std::size_t size) {
  lingered_ += size;
  if (ec || lingered_ >= kLingerBytes) return Close();
  try {
    socket_.async_read_some(input_.prepare(kReadSize), Bind(&Session::OnLinger));
  } catch (...) {
    Close();
  }
}

void Session::Close() noexcept {
  try {
    linger_timer_.cancel();
  } catch (...) {  // the timer then ends the session a little later
  }
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace http
