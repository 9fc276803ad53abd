#include "internal/json/parser.hpp"

#include "internal/ascii/ascii.hpp"

namespace json::detail {
namespace {

using errors::Errc;

constexpr bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::size_t Parser::SkipWhitespace() {
  while (pos_ < input_.size() && IsWhitespace(input_[pos_])) ++pos_;
  return pos_;
}

Parsed Parser::Next(Event& event) {
  for (;;) {
    if (state_ == State::kDone) return Fault{Errc::kValueComplete, pos_};
    if (SkipWhitespace() == input_.size()) return Fault{Errc::kUnexpectedEnd, pos_};
    const char c = input_[pos_];
    event.offset = pos_;
    switch (state_) {
      case State::kCommaOrEnd:
        if (c == ',') {
          ++pos_;
          state_ = InObject() ? State::kKey : State::kValue;
          continue;
        }
        if (c == (InObject() ? '}' : ']')) return Close(event);
        return Fault{InObject() ? Errc::kExpectedCommaOrBrace : Errc::kExpectedCommaOrBracket, pos_};
      case State::kKeyOrEnd:
        if (c == '}') return Close(event);
        return ReadKey(event);
      case State::kKey: return ReadKey(event);
      case State::kValueOrEnd:
        if (c == ']') return Close(event);
        break;
      case State::kValue:
      case State::kDone:  // refused above
        break;
    }
    return ReadValue(event);
  }
}

Parsed Parser::Skip(const Event& event) {
  if (event.token != Token::kBeginObject && event.token != Token::kBeginArray) return {};
  const std::size_t level = depth_;
  Event inner;
  while (depth_ >= level) {
    if (auto step = Next(inner); !step) return step;
  }
  return {};
}

Parsed Parser::ReadValue(Event& event) {
  switch (input_[pos_]) {
    case '{': return Open(event, true);
    case '[': return Open(event, false);
    case '"':
      event.token = Token::kString;
      if (auto step = ScanString(event); !step) return step;
      AfterValue();
      return {};
    case 't': return ScanLiteral(event, "true", Token::kTrue);
    case 'f': return ScanLiteral(event, "false", Token::kFalse);
    case 'n': return ScanLiteral(event, "null", Token::kNull);
    default:
      if (input_[pos_] == '-' || IsDigit(input_[pos_])) return ScanNumber(event);
      return Fault{Errc::kExpectedValue, pos_};
  }
}

Parsed Parser::ReadKey(Event& event) {
  if (input_[pos_] != '"') return Fault{Errc::kExpectedMemberName, pos_};
  event.token = Token::kKey;
  if (auto step = ScanString(event); !step) return step;
  if (SkipWhitespace() == input_.size()) return Fault{Errc::kUnexpectedEnd, pos_};
  if (input_[pos_] != ':') return Fault{Errc::kExpectedColon, pos_};
  ++pos_;
  state_ = State::kValue;
  return {};
}

Parsed Parser::Open(Event& event, bool object) {
  if (depth_ == kMaxDepth) return Fault{Errc::kTooDeep, pos_};
  containers_[depth_++] = object;
  ++pos_;
  event.token = object ? Token::kBeginObject : Token::kBeginArray;
  state_ = object ? State::kKeyOrEnd : State::kValueOrEnd;
  return {};
}

Parsed Parser::Close(Event& event) {
  event.token = InObject() ? Token::kEndObject : Token::kEndArray;
  ++pos_;
  --depth_;
  AfterValue();
  return {};
}

// Checks the string's grammar only; decoding is left to the caller that keeps the text.
Parsed Parser::ScanString(Event& event) {
  const std::size_t begin = ++pos_;
  bool plain = true;
  while (pos_ < input_.size()) {
    const auto byte = static_cast<unsigned char>(input_[pos_]);
    if (byte == '"') {
      event.text = input_.substr(begin, pos_ - begin);
      event.plain = plain;
      ++pos_;
      return {};
    }
    if (byte < 0x20) return Fault{Errc::kControlCharacter, pos_};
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
    if (pos_ + 1 == input_.size()) return Fault{Errc::kUnexpectedEnd, input_.size()};
    const std::string_view simple = "\"\\/bfnrt";
    if (simple.find(input_[pos_ + 1]) != std::string_view::npos) {
      pos_ += 2;
      continue;
    }
    if (input_[pos_ + 1] != 'u') return Fault{Errc::kInvalidEscape, pos_};
    for (std::size_t k = 2; k < 6; ++k) {
      if (pos_ + k == input_.size()) return Fault{Errc::kUnexpectedEnd, input_.size()};
      if (ascii::HexValue(input_[pos_ + k]) < 0) return Fault{Errc::kInvalidEscape, pos_};
    }
    pos_ += 6;
  }
  return Fault{Errc::kUnexpectedEnd, pos_};
}

Parsed Parser::ScanDigits() {
  if (pos_ == input_.size()) return Fault{Errc::kUnexpectedEnd, pos_};
  if (!IsDigit(input_[pos_])) return Fault{Errc::kInvalidNumber, pos_};
  while (pos_ < input_.size() && IsDigit(input_[pos_])) ++pos_;
  return {};
}

// A number ends at the first byte its grammar cannot take, or at the end of the input.
Parsed Parser::ScanNumber(Event& event) {
  const auto at = [&](char c) { return pos_ < input_.size() && input_[pos_] == c; };
  if (at('-')) ++pos_;
  if (at('0')) {
    ++pos_;
    if (pos_ < input_.size() && IsDigit(input_[pos_])) return Fault{Errc::kLeadingZero, pos_};
  } else if (auto digits = ScanDigits(); !digits) {
    return digits;
  }
  if (at('.')) {
    ++pos_;
    if (auto step = ScanDigits(); !step) return step;
  }
  if (at('e') || at('E')) {
    ++pos_;
    if (at('+') || at('-')) ++pos_;
    if (auto step = ScanDigits(); !step) return step;
  }
  event.token = Token::kNumber;
  AfterValue();
  return {};
}

Parsed Parser::ScanLiteral(Event& event, std::string_view word, Token token) {
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (pos_ + k == input_.size()) return Fault{Errc::kUnexpectedEnd, input_.size()};
    if (input_[pos_ + k] != word[k]) return Fault{Errc::kInvalidLiteral, pos_};
  }
  pos_ += word.size();
  event.token = token;
  AfterValue();
  return {};
}

}  // namespace json::detail
