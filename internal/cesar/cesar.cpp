#include "internal/cesar/cesar.hpp"

#include <array>
#include <cstddef>

#include "internal/cesar/letter_class.hpp"
#include "internal/utf8/utf8.hpp"

namespace cesar {
namespace {

// The new place of a letter. With |shift| <= 25 the dividend under Left is positive; under
// Right it falls below zero only for an A-Z/a-z letter whose place is under -shift. Either
// way the result lies within base-25..base+25, that is 40..122: always one ASCII byte.
constexpr char MoveLetter(std::int32_t c, bool upper, Direction dir, std::int32_t shift) {
  const std::int32_t base = upper ? 'A' : 'a';
  const std::int32_t moved =
      dir == Left ? base + (c - base - shift + ALPHA_LEN) % ALPHA_LEN : base + (c - base + shift) % ALPHA_LEN;
  return static_cast<char>(moved);
}

// What every ASCII byte becomes, for each way that moves letters and each shift: the ASCII
// part of a text, most of every password, is then one lookup a byte.
using AsciiMap = std::array<char, 0x80>;
constexpr auto kAsciiMaps = [] {
  std::array<std::array<AsciiMap, 2 * ALPHA_LEN - 1>, 2> maps{};
  for (std::size_t way = 0; way < 2; ++way) {
    for (std::int32_t shift = 1 - ALPHA_LEN; shift < ALPHA_LEN; ++shift) {
      AsciiMap& map = maps[way][static_cast<std::size_t>(shift + ALPHA_LEN - 1)];
      for (std::int32_t c = 0; c < 0x80; ++c) {
        const bool upper = c >= 'A' && c <= 'Z';
        const bool letter = upper || (c >= 'a' && c <= 'z');
        map[static_cast<std::size_t>(c)] =
            letter ? MoveLetter(c, upper, way == 0 ? Left : Right, shift) : static_cast<char>(c);
      }
    }
  }
  return maps;
}();

constexpr AsciiMap kIdentity = [] {
  AsciiMap map{};
  for (std::size_t c = 0; c < map.size(); ++c) map[c] = static_cast<char>(c);
  return map;
}();

}  // namespace

std::string Rotate(std::string_view input, Direction dir, std::int64_t key) {
  // The remainder of the whole 64-bit key; C++ truncates toward zero, so even INT64_MIN is safe.
  const auto shift = static_cast<std::int32_t>(key % ALPHA_LEN);
  const bool moves = dir == Left || dir == Right;

  const AsciiMap& map =
      moves ? kAsciiMaps[dir == Left ? 0 : 1][static_cast<std::size_t>(shift + ALPHA_LEN - 1)] : kIdentity;

  std::string out;
  out.reserve(input.size());
  for (std::size_t at = 0; at < input.size();) {
    // A run of ASCII bytes goes through the map in place.
    std::size_t end = at;
    while (end < input.size() && static_cast<unsigned char>(input[end]) < 0x80) ++end;
    if (end != at) {
      const std::size_t written = out.size();
      out.resize(written + (end - at));
      char* next = out.data() + written;
      for (; at < end; ++at) *next++ = map[static_cast<unsigned char>(input[at])];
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
