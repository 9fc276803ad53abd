#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace json::detail {

// Objects and arrays may nest this deep, the outermost counted.
inline constexpr std::size_t kMaxDepth = 10000;

enum class Token : std::uint8_t { BeginObject, EndObject, BeginArray, EndArray, Key, String, Number, True, False, Null };

struct Event {
  Token token = Token::Null;
  std::size_t offset = 0;  // where the token begins in the input
  std::string_view text;   // Key and String: the bytes between the quotes, escapes undecoded
  bool plain = false;      // Key and String: ASCII without escapes, so `text` is its own decoding
};

struct Fault {
  std::string_view message;
  std::size_t offset = 0;
};

// The grammar of one JSON value (RFC 8259), pulled token by token from the start of the
// input. Nesting is tracked on a bit stack, one bit per open container, so depth costs no
// call stack. Stops at the end of the value: bytes after it are never looked at.
class Parser {
 public:
  explicit Parser(std::string_view input) : input_(input) {}

  // Reads the next token and checks it against the grammar. A fault lies at the first byte
  // that breaks it, or at the end of the input when the value is not finished there.
  std::optional<Fault> Next(Event& event);

  // Consumes the rest of the value that `event` began (a whole container for a Begin
  // token), checking it without decoding anything.
  std::optional<Fault> Skip(const Event& event);

  // Moves past whitespace and returns the position reached.
  std::size_t SkipWhitespace();

 private:
  enum class State : std::uint8_t { Value, ValueOrEnd, Key, KeyOrEnd, CommaOrEnd, Done };

  bool InObject() const { return containers_[depth_ - 1]; }
  void AfterValue() { state_ = depth_ == 0 ? State::Done : State::CommaOrEnd; }

  std::optional<Fault> ReadValue(Event& event);
  std::optional<Fault> ReadKey(Event& event);
  std::optional<Fault> Open(Event& event, bool object);
  std::optional<Fault> Close(Event& event);
  std::optional<Fault> ScanString(Event& event);
  std::optional<Fault> ScanNumber(Event& event);
  std::optional<Fault> ScanLiteral(Event& event, std::string_view word, Token token);
  std::optional<Fault> ScanDigits();

  std::string_view input_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::bitset<kMaxDepth> containers_;  // bit set: that level is an object
  State state_ = State::Value;
};

}  // namespace json::detail
