#pragma once

// A second, deliberately different reading of UTF-8 (decode by bit pattern, then refuse by
// value), to check what the rotation and the JSON reader produce without trusting the
// decoder they share.

#include <cstddef>
#include <optional>
#include <string_view>

namespace utf8_reference {

// Length of the well-formed sequence that starts at `at`, or 0 when none does.
inline std::size_t WellFormedLength(std::string_view s, std::size_t at) {
  struct Form {
    unsigned char mask, pattern;
    std::size_t length;
    char32_t smallest;
  };
  constexpr Form kForms[] = {{0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};
  const auto lead = static_cast<unsigned char>(s[at]);
  if (lead < 0x80) return 1;
  for (const Form& form : kForms) {
    if ((lead & form.mask) != form.pattern) continue;
    if (s.size() - at < form.length) return 0;
    char32_t value = lead & static_cast<unsigned char>(~form.mask);
    for (std::size_t k = 1; k < form.length; ++k) {
      const auto next = static_cast<unsigned char>(s[at + k]);
      if ((next & 0xC0) != 0x80) return 0;
      value = (value << 6) | (next & 0x3F);
    }
    const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
    return value < form.smallest || value > 0x10FFFF || surrogate ? 0 : form.length;
  }
  return 0;
}

// Code points of `s` after repair: one per well-formed sequence, one per byte where none begins.
inline std::size_t RepairedCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < s.size(); ++count) {
    const std::size_t length = WellFormedLength(s, at);
    at += length == 0 ? 1 : length;
  }
  return count;
}

// Code points of `s` if it is well-formed throughout, else nothing.
inline std::optional<std::size_t> WellFormedCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < s.size(); ++count) {
    const std::size_t length = WellFormedLength(s, at);
    if (length == 0) return std::nullopt;
    at += length;
  }
  return count;
}

}  // namespace utf8_reference
