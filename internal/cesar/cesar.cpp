#include "internal/cesar/cesar.hpp"

#include <cstddef>

#include "internal/cesar/letter_class.hpp"
#include "internal/utf8/utf8.hpp"

namespace cesar {
namespace {

// The new place of a letter. With |shift| <= 25 the dividend under Left is positive; under
// Right it falls below zero only for an A-Z/a-z letter whose place is under -shift. Either
// way the result lies within base-25..base+25, that is 40..122: always one ASCII byte.
char MoveLetter(std::int32_t c, bool upper, Direction dir, std::int32_t shift) {
  const std::int32_t base = upper ? 'A' : 'a';
  const std::int32_t moved =
      dir == Left ? base + (c - base - shift + ALPHA_LEN) % ALPHA_LEN : base + (c - base + shift) % ALPHA_LEN;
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
      out.push_back(moves && letter ? MoveLetter(lead, detail::IsUpper(lead), dir, shift) : static_cast<char>(lead));
      ++at;
      continue;
    }
    const utf8::Decoded decoded = utf8::Decode(input, at);
    if (decoded.length == 0) {
      out.append(utf8::kReplacement);
      ++at;  // resume at the very next byte: n broken bytes give n replacements
      continue;
    }
    if (moves && detail::IsLetter(decoded.code_point)) {
      const auto c = static_cast<std::int32_t>(decoded.code_point);
      out.push_back(MoveLetter(c, detail::IsUpper(decoded.code_point), dir, shift));
    } else {
      out.append(input.substr(at, decoded.length));
    }
    at += decoded.length;
  }
  return out;
}

}  // namespace cesar
