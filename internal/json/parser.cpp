/*
 * Checks JSON one token per Next call, without decoding or building values. Next skips whitespace
 * and dispatches on state_, which says what may come here: a key, a value, a comma or a closing
 * bracket. Open and Close push and pop containers_ so that InObject knows which bracket closes.
 * Each scanner moves pos_ past its token and fills the event. A Fault carries an error code and a
 * byte offset.
 */
#include "internal/json/parser.hpp"

#include "internal/ascii/ascii.hpp"
#include "internal/scan/scan.hpp"

namespace json::detail {
namespace {

using errors::Errc;

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Returns the new position, so callers compare it with input_.size() to find the end.
std::size_t Parser::SkipWhitespace() { return pos_ = scan::native::JsonWhitespaceEnd(input_, pos_); }

Parsed Parser::Next(Event& event) {
  for (;;) {
    // Once state_ is kDone every call fails with kValueComplete, and bytes after the value are not
    // examined here.
    if (state_ == State::kDone) return Fault{Errc::kValueComplete, pos_};
    if (SkipWhitespace() == input_.size()) return Fault{Errc::kUnexpectedEnd, pos_};
    const char c = input_[pos_];
    event.offset = pos_;
    switch (state_) {
      case State::kCommaOrEnd:
        if (c == ',') {
          ++pos_;
          // A comma needs a key next in an object and a value in an array. The loop skips
          // whitespace again, so "[1,]" reaches ReadValue with ']' and fails with kExpectedValue.
          state_ = InObject() ? State::kKey : State::kValue;
          continue;
        }
        // Only the innermost container's bracket closes it: in "[1}" the '}' fails with
        // kExpectedCommaOrBracket.
        if (c == (InObject() ? '}' : ']')) return Close(event);
        return Fault{InObject() ? Errc::kExpectedCommaOrBrace : Errc::kExpectedCommaOrBracket, pos_};
      case State::kKeyOrEnd:
        if (c == '}') return Close(event);
        return ReadKey(event);
      case State::kKey: return ReadKey(event);
      // Only right after '[' may ']' come, so "[]" closes here.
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
  // For an opening event depth_ already counts that container, and Next runs until Close drops
  // depth_ below it. In "[[1]]" depth goes 1, 2, 1, 0 and stops at 0. Scalar events consume
  // nothing.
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
  // The check comes before the write, so containers_ is indexed only below kMaxDepth.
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
  // begin is the byte after the opening quote, so event.text leaves out both quotes and keeps
  // escapes raw.
  const std::size_t begin = ++pos_;
  const char* const data = input_.data();
  const std::size_t size = input_.size();
  std::size_t at = begin;
  bool plain = true;
  for (;;) {
    const scan::StringStop stop = scan::native::JsonStringStop(input_, at);
    plain = plain && !stop.high;
    at = stop.end;
    if (at == size) break;  // no closing quote
    const auto byte = static_cast<unsigned char>(data[at]);
    if (byte == '"') {
      event.text = input_.substr(begin, at - begin);
      event.plain = plain;
      pos_ = at + 1;
      return {};
    }
    // Raw bytes below 0x20 must be escaped, and the fault points at the byte itself.
    if (byte < 0x20) {
      pos_ = at;
      return Fault{Errc::kControlCharacter, at};
    }
    plain = false;  // a backslash
    pos_ = at;
    // Escape faults point at the backslash, where pos_ now rests.
    if (at + 1 == size) return Fault{Errc::kUnexpectedEnd, size};
    const std::string_view simple = "\"\\/bfnrt";
    if (simple.find(data[at + 1]) != std::string_view::npos) {
      at += 2;
      continue;
    }
    if (data[at + 1] != 'u') return Fault{Errc::kInvalidEscape, at};
    for (std::size_t k = 2; k < 6; ++k) {
      if (at + k == size) return Fault{Errc::kUnexpectedEnd, size};
      if (ascii::HexValue(data[at + k]) < 0) return Fault{Errc::kInvalidEscape, at};
    }
    at += 6;
  }
  pos_ = at;
  return Fault{Errc::kUnexpectedEnd, at};
}

Parsed Parser::ScanDigits() {
  // At least one digit is required, so "-" alone or "1." fails here.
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
    // A zero may not lead: "0" and "0.5" pass, while "01" fails at the '1'.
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
  // Only the token and offset are reported, and the number's text runs from event.offset to pos_.
  event.token = Token::kNumber;
  AfterValue();
  return {};
}

Parsed Parser::ScanLiteral(Event& event, std::string_view word, Token token) {
  for (std::size_t k = 0; k < word.size(); ++k) {
    // A word cut off by the end gives kUnexpectedEnd, and a mismatch gives kInvalidLiteral at the
    // word's start.
    if (pos_ + k == input_.size()) return Fault{Errc::kUnexpectedEnd, input_.size()};
    if (input_[pos_ + k] != word[k]) return Fault{Errc::kInvalidLiteral, pos_};
  }
  pos_ += word.size();
  event.token = token;
  AfterValue();
  return {};
}

}  // namespace json::detail
