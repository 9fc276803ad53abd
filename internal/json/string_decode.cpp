/*
 * Decodes the bytes between a JSON string's quotes, copying each run of plain bytes in one append
 * and stopping only at a backslash or a byte from 0x80 up. Escapes become their characters, and a
 * high plus low surrogate escape pair joins into one code point. Invalid UTF-8 bytes and lone
 * surrogates are replaced by U+FFFD or refused with a fault, as the policy says.
 */
#include "internal/json/string_decode.hpp"

#include "internal/ascii/ascii.hpp"
#include "internal/utf8/utf8.hpp"

namespace json::detail {
namespace {

constexpr bool IsHighSurrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
constexpr bool IsLowSurrogate(char32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// The four hex digits after "\u" at raw[i].
char32_t Hex4(std::string_view raw, std::size_t i) {
  char32_t value = 0;
  // Relies on the parser having checked the four hex digits.
  for (const char c : raw.substr(i + 2, 4)) value = value << 4 | static_cast<char32_t>(ascii::HexValue(c));
  return value;
}

char Unescaped(char c) {
  switch (c) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default:  // '"', '\\' and '/' stand for themselves
      return c;
  }
}

}  // namespace

Parsed DecodeString(std::string_view raw, std::string& out, BadText policy) {
  out.reserve(out.size() + raw.size());
  std::size_t run = 0;  // start of the bytes that go out unchanged
  std::size_t i = 0;
  const auto flush = [&] { out.append(raw, run, i - run); };
  while (i < raw.size()) {
    const auto byte = static_cast<unsigned char>(raw[i]);
    if (byte < 0x80 && byte != '\\') {
      ++i;
      continue;
    }
    if (byte >= 0x80) {
      if (const std::size_t length = utf8::SequenceLength(raw, i)) {
        i += length;
        continue;
      }
      flush();
      if (policy == BadText::kRefuse) return Fault{errors::Errc::kInvalidUtf8, i};
      out.append(utf8::kReplacement);
      // One invalid byte gives one U+FFFD; decoding resumes at the next byte.
      run = ++i;
      continue;
    }
    flush();
    const std::size_t escape = i;
    if (raw[i + 1] != 'u') {
      out.push_back(Unescaped(raw[i + 1]));
      i += 2;
    } else {
      char32_t cp = Hex4(raw, i);
      i += 6;
      if (IsHighSurrogate(cp) && raw.substr(i, 2) == "\\u" && IsLowSurrogate(Hex4(raw, i))) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (Hex4(raw, i) - 0xDC00);
        i += 6;
      }
      if (IsHighSurrogate(cp) || IsLowSurrogate(cp)) {
        // The fault lies at the backslash of the unpaired escape.
        if (policy == BadText::kRefuse) return Fault{errors::Errc::kLoneSurrogate, escape};
        out.append(utf8::kReplacement);
      } else {
        utf8::AppendUtf8(out, cp);
      }
    }
    run = i;
  }
  flush();
  return {};
}

}  // namespace json::detail
