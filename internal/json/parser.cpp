#include "internal/json/parser.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/ascii/ascii.hpp"

namespace json::detail {
namespace {

using errors::Errc;

constexpr bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::size_t Parser::SkipWhitespace() {
  const char* const data = input_.data();
  const std::size_t size = input_.size();
  if (pos_ == size || !IsWhitespace(data[pos_])) return pos_;  // compact JSON: no run at all
#if defined(__SSE2__)
  // A long run (a body padded with spaces) goes sixteen bytes at a time.
  while (pos_ + 16 <= size) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos_));
    const __m128i blank = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t'))),
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r'))));
    const auto other = static_cast<unsigned>(_mm_movemask_epi8(blank)) ^ 0xFFFFu;
    if (other != 0) return pos_ += static_cast<unsigned>(__builtin_ctz(other));
    pos_ += 16;
  }
#endif
  while (pos_ < size && IsWhitespace(data[pos_])) ++pos_;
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
  const char* const data = input_.data();
  const std::size_t size = input_.size();
  std::size_t at = begin;
  bool plain = true;
  while (at < size) {
#if defined(__SSE2__)
    // Sixteen bytes at a time while none of them ends the string, starts an escape or is a
    // control byte; a byte from 0x80 up only makes the string not plain.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (at + 16 <= size) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
      const __m128i control = _mm_xor_si128(_mm_cmpeq_epi8(_mm_max_epu8(bytes, space), bytes), _mm_set1_epi8(-1));
      const auto special = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)), control)));
      const auto high = static_cast<unsigned>(_mm_movemask_epi8(bytes));
      if (special == 0) {
        plain = plain && high == 0;
        at += 16;
        continue;
      }
      const unsigned first = static_cast<unsigned>(__builtin_ctz(special));
      plain = plain && (high & ((1u << first) - 1)) == 0;
      at += first;
      break;
    }
    if (at == size) break;  // the blocks ran to the end: no closing quote
#endif
    const auto byte = static_cast<unsigned char>(data[at]);
    if (byte == '"') {
      event.text = input_.substr(begin, at - begin);
      event.plain = plain;
      pos_ = at + 1;
      return {};
    }
    if (byte < 0x20) {
      pos_ = at;
      return Fault{Errc::kControlCharacter, at};
    }
    if (byte >= 0x80) {
      plain = false;
      ++at;
      continue;
    }
    if (byte != '\\') {
      ++at;
      continue;
    }
    plain = false;
    pos_ = at;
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
