#include "internal/cesar/letter_class.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr char32_t kCodeSpace = 0x110000;
// The 15.0.0 data file of Debian's unicode-data package.
constexpr const char* kUnicodeData = "/usr/share/unicode/UnicodeData.txt";

enum class Kind : std::uint8_t { kNone, kLetter, kUpper };

// Reads the general category of every code point into a class per code point, ranges
// given as "<..., First>"/"<..., Last>" line pairs included. Empty when the file is absent.
std::vector<Kind> ReadKinds(const char* path) {
  std::ifstream data(path);
  if (!data) return {};
  std::vector<Kind> kinds(kCodeSpace, Kind::kNone);
  char32_t range_start = 0;
  for (std::string line; std::getline(data, line);) {
    const std::string_view view = line;
    const auto semi1 = view.find(';');
    const auto semi2 = view.find(';', semi1 + 1);
    const auto semi3 = view.find(';', semi2 + 1);
    const auto code = static_cast<char32_t>(std::stoul(line.substr(0, semi1), nullptr, 16));
    const std::string_view name = view.substr(semi1 + 1, semi2 - semi1 - 1);
    const std::string_view category = view.substr(semi2 + 1, semi3 - semi2 - 1);
    if (name.ends_with(", First>")) {
      range_start = code;
      continue;
    }
    const char32_t first = name.ends_with(", Last>") ? range_start : code;
    const Kind kind = category == "Lu" ? Kind::kUpper : category.starts_with('L') ? Kind::kLetter : Kind::kNone;
    for (char32_t c = first; c <= code; ++c) kinds[c] = kind;
  }
  return kinds;
}

TEST(LetterClass, MatchesTheUnicodeDataFileForEveryCodePoint) {
  const std::vector<Kind> kinds = ReadKinds(kUnicodeData);
  // scripts/bootstrap installs it: a machine that runs the test command has it.
  ASSERT_FALSE(kinds.empty()) << kUnicodeData << " is not installed (package unicode-data)";
  int mismatches = 0;
  for (char32_t c = 0; c < kCodeSpace && mismatches < 10; ++c) {
    const bool letter = kinds[c] != Kind::kNone;
    const bool upper = kinds[c] == Kind::kUpper;
    if (cesar::detail::IsLetter(c) == letter && cesar::detail::IsUpper(c) == upper) continue;
    ++mismatches;
    ADD_FAILURE() << "U+" << std::hex << std::uppercase << static_cast<std::uint32_t>(c) << ": expected letter "
                  << letter << " upper " << upper;
  }
}

}  // namespace
