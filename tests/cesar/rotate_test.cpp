#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "internal/cesar/cesar.hpp"
#include "tests/support/utf8_reference.hpp"

namespace {

using cesar::Direction;
using cesar::Left;
using cesar::Right;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct Case {
  std::string_view input;
  Direction dir;
  std::int64_t key;
  std::string_view expected;
};

// Literals are UTF-8 bytes; "\xEF\xBF\xBD" is U+FFFD.
constexpr Case kCases[] = {
    // Letters A-Z and a-z, both directions, wrap-around inside each case.
    {"abc", Right, 3, "def"},
    {"xyz", Right, 3, "abc"},
    {"xyz", Left, 3, "uvw"},
    {"Hello, World!", Right, 3, "Khoor, Zruog!"},
    {"Khoor, Zruog!", Left, 3, "Hello, World!"},
    {"Hello, World!", Left, 3, "Ebiil, Tloia!"},
    {"2024-05", Right, 3, "2024-05"},
    {"", Right, 3, ""},
    {"", 7, kMin, ""},
    // The shift is the truncated remainder of the whole 64-bit key.
    {"abc", Right, 29, "def"},
    {"abc", Right, 26, "abc"},
    {"abc", Right, (std::int64_t{1} << 32) + 27, "xyz"},
    {"abc", Right, kMin, "YZ["},
    {"abc", Right, kMax, "hij"},
    {"abc", Left, kMin, "ijk"},
    // Any other direction moves nothing.
    {"abc", 0, 3, "abc"},
    {"abc", 2, 3, "abc"},
    {"abc", kMin, 3, "abc"},
    // A negative shift under Right falls below the base instead of wrapping.
    {"abc", Right, -3, "^_`"},
    {"ABC", Right, -5, "<=>"},
    {"XYZ", Right, -3, "UVW"},
    {"abc", Right, -30, "]^_"},
    {"a", Right, -25, "H"},
    {"A", Right, -25, "("},
    {"z", Right, -25, "a"},
    // Under Left a negative shift acts as Right with the opposite shift, wrapping.
    {"abc", Left, -3, "def"},
    {"xyz", Left, -3, "abc"},
    // Letters outside A-Z/a-z land on A-Z (Lu) or a-z (every other letter), even at shift 0.
    {"\u00E9", Right, 3, "j"},
    {"\u00E9", Left, 3, "d"},
    {"\u00E9", Right, 0, "g"},
    {"\u00E9", Right, -3, "d"},
    {"\u00E9", 0, 3, "\u00E9"},
    {"\u00DF", Right, 3, "z"},
    {"\u03A9", Right, 3, "R"},
    {"\u03A9", Left, 3, "L"},
    {"\u01C5", Right, 3, "v"},
    {"\uFF21", Right, 3, "R"},
    {"\u4E2D", Right, 3, "d"},
    {"\u4E2D", Left, 3, "x"},
    {"\U00011F04", Right, 3, "k"},
    {"\U0001E4D0", Right, 3, "y"},
    {"\U0002EBF0", Right, 3, "\U0002EBF0"},
    {"e\u0301", Right, 3, "h\u0301"},
    // Each byte where no well-formed sequence begins gives one U+FFFD.
    {"a\xFF"
     "b",
     Right, 3,
     "d\xEF\xBF\xBD"
     "e"},
    {"a\xFF"
     "b",
     0, 3,
     "a\xEF\xBF\xBD"
     "b"},
    {"\xE2\x82"
     "A",
     Right, 3,
     "\xEF\xBF\xBD\xEF\xBF\xBD"
     "D"},
    {"\xED\xA0\x80", Right, 3, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xC0\xAF", Right, 3, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xC1\xBF", 0, 0, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xE0\x9F\xBF", 0, 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xF0\x8F\xBF\xBF", 0, 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xF4\x90\x80\x80", 0, 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xF5\x80\x80\x80", 0, 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xF8\xFE", 0, 0, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\x80"
     "a",
     Right, 1,
     "\xEF\xBF\xBD"
     "b"},
    {"\xF0\x9F\x98", 0, 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xE2\xE2\x82\xAC", 0, 0, "\xEF\xBF\xBD\xE2\x82\xAC"},
    // The edges of each well-formed range pass unchanged.
    {"\xC2\x80\xDF\xBF", 0, 0, "\xC2\x80\xDF\xBF"},
    {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80", 0, 0, "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80"},
    {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", 0, 0, "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
    {"\xEF\xBF\xBD\xEF\xBF\xBF", Right, 3, "\xEF\xBF\xBD\xEF\xBF\xBF"},
};

TEST(Rotate, TableOfCases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "input \"" << c.input << "\" dir " << c.dir << " key " << c.key);
    EXPECT_EQ(cesar::Rotate(c.input, c.dir, c.key), c.expected);
  }
}

// Deterministic random texts: a fixed seed and raw engine output, so every run sees the same.
class RandomText {
 public:
  std::uint64_t Next() { return engine_(); }

  std::string AsciiLetters(std::size_t length) {
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text.push_back(kAlphabet[Next() % kAlphabet.size()]);
    return text;
  }

  // Mixes arbitrary bytes, encoded code points of every length (surrogates and values up to
  // 0x1FFFFF included) and such encodings cut short, so that both good and broken forms occur.
  std::string Bytes(std::size_t pieces) {
    std::string text;
    for (std::size_t i = 0; i < pieces; ++i) {
      const std::uint64_t pick = Next();
      if (pick % 3 == 0) {
        text.push_back(static_cast<char>(pick >> 8));
        continue;
      }
      const std::string encoded = Encode(static_cast<char32_t>((pick >> 8) % 0x200000), pick >> 32);
      text.append(pick % 3 == 1 ? encoded : encoded.substr(0, encoded.size() - 1));
    }
    return text;
  }

 private:
  // Encodes `c` in its shortest form, or for one `scale` in eight in one byte more (an
  // overlong form unless `c` needs four bytes already).
  static std::string Encode(char32_t c, std::uint64_t scale) {
    const std::size_t shortest = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    const std::size_t length = std::min<std::size_t>(shortest + (scale % 8 == 0 ? 1 : 0), 4);
    if (length == 1) return std::string(1, static_cast<char>(c));
    constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
    std::string out(length, '\0');
    for (std::size_t k = length - 1; k > 0; --k, c >>= 6) out[k] = static_cast<char>(0x80 | (c & 0x3F));
    out[0] = static_cast<char>(kLead[length] | c);
    return out;
  }

  std::mt19937_64 engine_{20240501};
};

TEST(Rotate, LeftUndoesRightOnAsciiLettersForKeysFromZero) {
  RandomText random;
  const std::int64_t fixed_keys[] = {0, 1, 25, 26, 27, (std::int64_t{1} << 32) + 27, kMax};
  for (int round = 0; round < 500; ++round) {
    const std::string text = random.AsciiLetters(round % 40);
    const std::int64_t key = round < 7 ? fixed_keys[round] : static_cast<std::int64_t>(random.Next() >> 1);
    SCOPED_TRACE(testing::Message() << "text \"" << text << "\" key " << key);
    EXPECT_EQ(cesar::Rotate(cesar::Rotate(text, Right, key), Left, key), text);
  }
}

TEST(Rotate, OutputIsWellFormedWithOneCodePointPerInputCodePoint) {
  RandomText random;
  const Direction dirs[] = {Left, Right, 0, kMin};
  const std::int64_t fixed_keys[] = {0, -1, -25, 25, kMin, kMax};
  for (int round = 0; round < 4000; ++round) {
    const std::string input = random.Bytes(round % 24);
    const Direction dir = dirs[round % 4];
    const std::int64_t key = round % 5 == 0 ? fixed_keys[round / 5 % 6] : static_cast<std::int64_t>(random.Next());
    const std::string output = cesar::Rotate(input, dir, key);
    SCOPED_TRACE(testing::Message() << "input \"" << input << "\" dir " << dir << " key " << key);
    EXPECT_EQ(utf8_reference::WellFormedCount(output), utf8_reference::RepairedCount(input));
  }
}

}  // namespace
