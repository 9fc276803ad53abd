#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/http/api/buffer_reuse.hpp"
#include "internal/http/protocol/conversation.hpp"
#include "internal/http/protocol/loop_storage.hpp"

namespace http {

// A connection's own buffers around its Conversation, whichever transport brings its bytes:
// the input not yet used (an unfinished request, or requests held back) and the replies
// being framed. Between requests both are empty and hold no memory: the output is the
// loop's while the conversation appends to it.
struct ConnectionBuffers {
  boost::beast::flat_buffer input;
  std::string output;

  // Lets the conversation answer `fresh` (bytes just read into a buffer the connection
  // does not own), or, when `fresh` is empty, the input, up to `reply_limit` bytes of
  // replies (Conversation::Receive). False when the rest of `fresh` could not be kept: the
  // caller abandons the request (Abandon).
  [[nodiscard]] bool Converse(Conversation& conversation, LoopStorage& loop, std::string_view fresh,
                              std::size_t reply_limit) {
    Lend(loop);
    if (input.size() == 0 && !fresh.empty()) {
      const std::size_t used = conversation.Receive(fresh, output, reply_limit);
      if (used < fresh.size()) {
        try {
          const std::string_view rest = fresh.substr(used);
          input.commit(boost::asio::buffer_copy(input.prepare(rest.size()), boost::asio::buffer(rest)));
        } catch (...) {
          return false;
        }
      }
    } else {
      const auto* data = static_cast<const char*>(input.data().data());
      input.consume(conversation.Receive(std::string_view(data, input.size()), output, reply_limit));
      ReleaseInput();
    }
    GiveBack(loop);
    return true;
  }

  // Room for `size` more bytes of input. A head that outgrows what a connection keeps gets
  // room for the longest head at once, as the budget has given: growing by doubling would
  // leave each step behind in the heap. Throws when the memory cannot be had.
  boost::asio::mutable_buffer Prepare(std::size_t size) {
    if (input.size() + size > kKeptCapacity && input.capacity() < kHeaderLimit + size) {
      input.reserve(kHeaderLimit + size);
    }
    return input.prepare(size);
  }

  // The deferred request's reply joins the output.
  void Resume(Conversation& conversation, LoopStorage& loop) {
    Lend(loop);
    conversation.Resume(output);
    GiveBack(loop);
  }

  // The client will send nothing more.
  void InputEnded(Conversation& conversation, LoopStorage& loop) {
    Lend(loop);
    conversation.InputEnded(output);
    GiveBack(loop);
  }

  // The input could not have its memory: the request in progress fails, and its error
  // reply is to be sent. The input's memory is given back first, for that reply.
  void Abandon(Conversation& conversation, LoopStorage& loop) {
    DropInput();
    Lend(loop);
    conversation.Abandon(output);
    GiveBack(loop);
  }

  void DropInput() {
    input.clear();
    input.shrink_to_fit();
  }

  // The output has been sent: its memory goes back to the loop.
  void Sent(LoopStorage& loop) { HandOver(output, loop.output, kLoopKeptCapacity); }

 private:
  void Lend(LoopStorage& loop) {
    if (output.empty()) output.swap(loop.output);
  }
  void GiveBack(LoopStorage& loop) {
    if (output.empty()) HandOver(output, loop.output, kLoopKeptCapacity);
  }
  // Gives the input's memory back once it holds nothing.
  void ReleaseInput() {
    if (input.size() == 0) {
      input.clear();
      input.shrink_to_fit();
    } else {
      KeepLittle(input);
    }
  }
};

}  // namespace http
