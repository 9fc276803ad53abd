#include "internal/cesar/cesar.hpp"

#include <cstddef>

#include "internal/cesar/letter_class.hpp"

namespace cesar {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct Decoded {
  char32_t code_point;
  std::size_t length;  // 0: no well-formed sequence begins here
};

// Decodes the multi-byte sequence that starts at `at`, by the byte ranges of RFC 3629. The
// narrowed second-byte ranges after E0, ED, F0 and F4 are what refuse overlongs, surrogates
// and values above U+10FFFF; C0, C1 and F5..FF never begin a sequence.
Decoded decodeAt(std::string_view input, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(input[at + k]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t code_point = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 0};
  }
  if (input.size() - at < length) return {0, 0};
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = byte(k);
    if (next < low || next > high) return {0, 0};
    code_point = (code_point << 6) | (next & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {code_point, length};
}

// The new place of a letter. With |shift| <= 25 the dividend under Left is positive; under
// Right it falls below zero only for an A-Z/a-z letter whose place is under -shift. Either
// way the result lies within base-25..base+25, that is 40..122: always one ASCII byte.
char moveLetter(std::int32_t c, bool upper, Direction dir, std::int32_t shift) {
  const std::int32_t base = upper ? 'A' : 'a';
  const std::int32_t moved = dir == Left ? base + (c - base - shift + ALPHA_LEN) % ALPHA_LEN
                                         : base + (c - base + shift) % ALPHA_LEN;
  return static_cast<char>(moved);
}

}  // namespace

std::string Rotate(std::string_view input, Direction dir, std::int64_t key) {
  // The remainder of the whole 64-bit key; C++ truncates toward zero, so even INT64_MIN is safe.
  const auto shift = static_cast<std::int32_t>(key % ALPHA_LEN);
  const bool moves = dir == Left || dir == Right;

  std::string out;
  out.reserve(input.size());
  for (std::size_t at = 0; at < input.size();) {
    const auto lead = static_cast<unsigned char>(input[at]);
    if (lead < 0x80) {
      const bool letter = detail::IsLetter(lead);
      out.push_back(moves && letter ? moveLetter(lead, detail::IsUpper(lead), dir, shift)
                                    : static_cast<char>(lead));
      ++at;
      continue;
    }
    const Decoded decoded = decodeAt(input, at);
    if (decoded.length == 0) {
      out.append(kReplacement);
      ++at;  // resume at the very next byte: n broken bytes give n replacements
      continue;
    }
    if (moves && detail::IsLetter(decoded.code_point)) {
      const auto c = static_cast<std::int32_t>(decoded.code_point);
      out.push_back(moveLetter(c, detail::IsUpper(decoded.code_point), dir, shift));
    } else {
      out.append(input.substr(at, decoded.length));
    }
    at += decoded.length;
  }
  return out;
}

}  // namespace cesar
