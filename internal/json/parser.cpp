#include "internal/json/parser.hpp"

namespace json::detail {
namespace {

constexpr std::string_view kEndOfInput = "unexpected end of input";

constexpr bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::size_t Parser::SkipWhitespace() {
  while (pos_ < input_.size() && IsWhitespace(input_[pos_])) ++pos_;
  return pos_;
}

std::optional<Fault> Parser::Next(Event& event) {
  for (;;) {
    if (state_ == State::Done) return Fault{"value already complete", pos_};
    if (SkipWhitespace() == input_.size()) return Fault{kEndOfInput, pos_};
    const char c = input_[pos_];
    event.offset = pos_;
    switch (state_) {
      case State::CommaOrEnd:
        if (c == ',') {
          ++pos_;
          state_ = InObject() ? State::Key : State::Value;
          continue;
        }
        if (c == (InObject() ? '}' : ']')) return Close(event);
        return Fault{InObject() ? "expected ',' or '}'" : "expected ',' or ']'", pos_};
      case State::KeyOrEnd:
        if (c == '}') return Close(event);
        return ReadKey(event);
      case State::Key:
        return ReadKey(event);
      case State::ValueOrEnd:
        if (c == ']') return Close(event);
        break;
      case State::Value:
      case State::Done:  // refused above
        break;
    }
    return ReadValue(event);
  }
}

std::optional<Fault> Parser::Skip(const Event& event) {
  if (event.token != Token::BeginObject && event.token != Token::BeginArray) return std::nullopt;
  const std::size_t level = depth_;
  Event inner;
  while (depth_ >= level) {
    if (auto fault = Next(inner)) return fault;
  }
  return std::nullopt;
}

std::optional<Fault> Parser::ReadValue(Event& event) {
  switch (input_[pos_]) {
    case '{':
      return Open(event, true);
    case '[':
      return Open(event, false);
    case '"':
      event.token = Token::String;
      if (auto fault = ScanString(event)) return fault;
      AfterValue();
      return std::nullopt;
    case 't':
      return ScanLiteral(event, "true", Token::True);
    case 'f':
      return ScanLiteral(event, "false", Token::False);
    case 'n':
      return ScanLiteral(event, "null", Token::Null);
    default:
      if (input_[pos_] == '-' || IsDigit(input_[pos_])) return ScanNumber(event);
      return Fault{"expected a value", pos_};
  }
}

std::optional<Fault> Parser::ReadKey(Event& event) {
  if (input_[pos_] != '"') return Fault{"expected a member name", pos_};
  event.token = Token::Key;
  if (auto fault = ScanString(event)) return fault;
  if (SkipWhitespace() == input_.size()) return Fault{kEndOfInput, pos_};
  if (input_[pos_] != ':') return Fault{"expected ':'", pos_};
  ++pos_;
  state_ = State::Value;
  return std::nullopt;
}

std::optional<Fault> Parser::Open(Event& event, bool object) {
  if (depth_ == kMaxDepth) return Fault{"nesting deeper than 10000", pos_};
  containers_[depth_++] = object;
  ++pos_;
  event.token = object ? Token::BeginObject : Token::BeginArray;
  state_ = object ? State::KeyOrEnd : State::ValueOrEnd;
  return std::nullopt;
}

std::optional<Fault> Parser::Close(Event& event) {
  event.token = InObject() ? Token::EndObject : Token::EndArray;
  ++pos_;
  --depth_;
  AfterValue();
  return std::nullopt;
}

// Checks the string's grammar only; decoding is left to the caller that keeps the text.
std::optional<Fault> Parser::ScanString(Event& event) {
  const std::size_t begin = ++pos_;
  bool plain = true;
  while (pos_ < input_.size()) {
    const auto byte = static_cast<unsigned char>(input_[pos_]);
    if (byte == '"') {
      event.text = input_.substr(begin, pos_ - begin);
      event.plain = plain;
      ++pos_;
      return std::nullopt;
    }
    if (byte < 0x20) return Fault{"control character in string", pos_};
    if (byte >= 0x80) {
      plain = false;
      ++pos_;
      continue;
    }
    if (byte != '\\') {
      ++pos_;
      continue;
    }
    plain = false;
    if (pos_ + 1 == input_.size()) return Fault{kEndOfInput, input_.size()};
    const std::string_view simple = "\"\\/bfnrt";
    if (simple.find(input_[pos_ + 1]) != std::string_view::npos) {
      pos_ += 2;
      continue;
    }
    if (input_[pos_ + 1] != 'u') return Fault{"invalid escape", pos_};
    for (std::size_t k = 2; k < 6; ++k) {
      if (pos_ + k == input_.size()) return Fault{kEndOfInput, input_.size()};
      if (!IsHexDigit(input_[pos_ + k])) return Fault{"invalid escape", pos_};
    }
    pos_ += 6;
  }
  return Fault{kEndOfInput, pos_};
}

std::optional<Fault> Parser::ScanDigits() {
  if (pos_ == input_.size()) return Fault{kEndOfInput, pos_};
  if (!IsDigit(input_[pos_])) return Fault{"invalid number", pos_};
  while (pos_ < input_.size() && IsDigit(input_[pos_])) ++pos_;
  return std::nullopt;
}

// A number ends at the first byte its grammar cannot take, or at the end of the input.
std::optional<Fault> Parser::ScanNumber(Event& event) {
  const auto at = [&](char c) { return pos_ < input_.size() && input_[pos_] == c; };
  if (at('-')) ++pos_;
  if (at('0')) {
    ++pos_;
    if (pos_ < input_.size() && IsDigit(input_[pos_])) return Fault{"leading zero in number", pos_};
  } else if (auto fault = ScanDigits()) {
    return fault;
  }
  if (at('.')) {
    ++pos_;
    if (auto fault = ScanDigits()) return fault;
  }
  if (at('e') || at('E')) {
    ++pos_;
    if (at('+') || at('-')) ++pos_;
    if (auto fault = ScanDigits()) return fault;
  }
  event.token = Token::Number;
  AfterValue();
  return std::nullopt;
}

std::optional<Fault> Parser::ScanLiteral(Event& event, std::string_view word, Token token) {
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (pos_ + k == input_.size()) return Fault{kEndOfInput, input_.size()};
    if (input_[pos_ + k] != word[k]) return Fault{"invalid literal", pos_};
  }
  pos_ += word.size();
  event.token = token;
  AfterValue();
  return std::nullopt;
}

}  // namespace json::detail
