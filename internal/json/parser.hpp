#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/errors/errors.hpp"

namespace json::detail {

// Objects and arrays may nest this deep, the outermost counted.
inline constexpr std::size_t kMaxDepth = 10000;

enum class Token : std::uint8_t {
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kKey,
  kString,
  kNumber,
  kTrue,
  kFalse,
  kNull,
};

struct Event {
  Token token = Token::kNull;
  std::size_t offset = 0;  // where the token begins in the input
  std::string_view text;   // Key and String: the bytes between the quotes, escapes undecoded
  bool plain = false;      // Key and String: ASCII without escapes, so `text` is its own decoding
};

// Where the grammar broke, and how.
struct Fault {
  errors::Errc code = errors::Errc::kUnexpectedEnd;
  std::size_t offset = 0;
};

// Success, or the fault that stopped the parser.
using Parsed = boost::system::result<void, Fault>;

// The grammar of one JSON value (RFC 8259), pulled token by token from the start of the
// input. Nesting is tracked on a bit stack, one bit per open container, so depth costs no
// call stack. Stops at the end of the value: bytes after it are never looked at.
class Parser {
 public:
  explicit Parser(std::string_view input) : input_(input) {}

  // Reads the next token and checks it against the grammar. A fault lies at the first byte
  // that breaks it, or at the end of the input when the value is not finished there.
  [[nodiscard]] Parsed Next(Event& event);

  // Consumes the rest of the value that `event` began (a whole container for a Begin
  // token), checking it without decoding anything.
  [[nodiscard]] Parsed Skip(const Event& event);

  // Moves past whitespace and returns the position reached.
  std::size_t SkipWhitespace();

 private:
  enum class State : std::uint8_t { kValue, kValueOrEnd, kKey, kKeyOrEnd, kCommaOrEnd, kDone };

  bool InObject() const { return containers_[depth_ - 1]; }
  void AfterValue() { state_ = depth_ == 0 ? State::kDone : State::kCommaOrEnd; }

  [[nodiscard]] Parsed ReadValue(Event& event);
  [[nodiscard]] Parsed ReadKey(Event& event);
  [[nodiscard]] Parsed Open(Event& event, bool object);
  [[nodiscard]] Parsed Close(Event& event);
  [[nodiscard]] Parsed ScanString(Event& event);
  [[nodiscard]] Parsed ScanNumber(Event& event);
  [[nodiscard]] Parsed ScanLiteral(Event& event, std::string_view word, Token token);
  [[nodiscard]] Parsed ScanDigits();

  std::string_view input_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::bitset<kMaxDepth> containers_;  // bit set: that level is an object
  State state_ = State::kValue;
};

}  // namespace json::detail
