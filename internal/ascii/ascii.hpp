#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

// ASCII only, whatever the locale: the letter case by which HTTP names and tokens, JSON
// keys and the bearer scheme are compared, hexadecimal digits, and sets of bytes.
namespace ascii {

constexpr char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

// `text` with its ASCII letters in lower case.
inline std::string Lowered(std::string text) {
  for (char& c : text) c = Lower(c);
  return text;
}

constexpr bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

// A table of which bytes are among `members`: a byte is classed by one load, for loops
// that look at every byte of a request.
constexpr std::array<bool, 256> ByteSet(std::string_view members) {
  std::array<bool, 256> table{};
  for (const char c : members) table[static_cast<unsigned char>(c)] = true;
  return table;
}

// The value of a hexadecimal digit in either case, or -1.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace ascii
