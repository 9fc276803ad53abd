#pragma once

// Letter classes of Unicode 15.0.0, private to the rotation. The tables are generated
// (letter_tables.cpp, by tools/gen_letter_tables.py) so that they stay pinned to that
// version whatever the system's own Unicode libraries follow.

#include <algorithm>
#include <iterator>
#include <span>

namespace cesar::detail {

// A closed range of code points, first <= last.
struct CodeRange {
  char32_t first;
  char32_t last;
};

// Sorted, disjoint and never adjacent.
extern const std::span<const CodeRange> kLetterRanges;  // general category L*
extern const std::span<const CodeRange> kUpperRanges;   // general category Lu

inline bool InRanges(std::span<const CodeRange> ranges, char32_t c) {
  const auto after =
      std::upper_bound(ranges.begin(), ranges.end(), c, [](char32_t v, const CodeRange& r) { return v < r.first; });
  return after != ranges.begin() && c <= std::prev(after)->last;
}

inline bool IsUpper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return InRanges(kUpperRanges, c);
}

inline bool IsLetter(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return InRanges(kLetterRanges, c);
}

}  // namespace cesar::detail
