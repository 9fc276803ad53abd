#pragma once

// The directory search's scan for runs of bytes: where a name first holds enough bytes in a row
// that each of a few sets holds, for a term whose every match is such a run (sixteen letters in a
// row for \pL{16}). A scalar body, compiled on every target, and where the target has SSE2 one that
// takes sixteen bytes at a time; callers use `native`, and the tests hold the two against each
// other on texts that end where readable memory ends. The scan reads no byte outside the text.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace scan {

// Up to kMost sets of bytes, each up to kRanges ranges of ASCII bytes and every byte from 0x80 up,
// with the length of the run looked for, 1 to kLongest.
class ByteRuns {
 public:
  static constexpr std::size_t kMost = 4;
  static constexpr std::size_t kRanges = 4;
  static constexpr std::size_t kLongest = 64;

  struct Range {
    unsigned char low;
    unsigned char high;  // both within 0x00..0x7F, low <= high
  };

  // False, with nothing added, for a run of no bytes or of more than kLongest, more than kRanges
  // ranges, a range outside ASCII or backwards, or one set past kMost.
  bool Add(const Range* ranges, std::size_t count, std::size_t run) {
    if (run == 0 || run > kLongest || count > kRanges || sets_ == kMost) return false;
    Set& set = sets_list_[sets_];
    set = Set{};
    for (std::size_t r = 0; r < count; ++r) {
      if (ranges[r].low > ranges[r].high || ranges[r].high >= 0x80) return false;
      set.ranges[r] = ranges[r];
      for (unsigned b = ranges[r].low; b <= ranges[r].high; ++b) set.holds[b] = true;
    }
    for (unsigned b = 0x80; b < 0x100; ++b) set.holds[b] = true;
    set.count = count;
    set.run = run;
    ++sets_;
    return true;
  }

  [[nodiscard]] std::size_t Count() const { return sets_; }
  [[nodiscard]] bool Holds(std::size_t j, unsigned char byte) const { return sets_list_[j].holds[byte]; }
  [[nodiscard]] std::size_t Run(std::size_t j) const { return sets_list_[j].run; }
  [[nodiscard]] std::size_t RangeCount(std::size_t j) const { return sets_list_[j].count; }
  [[nodiscard]] Range RangeOf(std::size_t j, std::size_t r) const { return sets_list_[j].ranges[r]; }
  [[nodiscard]] std::size_t LongestRun() const {
    std::size_t longest = 0;
    for (std::size_t j = 0; j < sets_; ++j) longest = std::max(longest, sets_list_[j].run);
    return longest;
  }

 private:
  struct Set {
    std::array<Range, kRanges> ranges{};
    std::size_t count = 0;
    std::size_t run = 0;
    std::array<bool, 256> holds{};
  };
  std::array<Set, kMost> sets_list_{};
  std::size_t sets_ = 0;
};

namespace scalar {

// The place of the last byte of the first run from `from` on, within `text`, of Run(j) bytes that
// set j holds, for any j; or the text's size.
[[nodiscard]] inline std::size_t FindRun(const ByteRuns& runs, std::string_view text, std::size_t from) {
  std::array<std::size_t, ByteRuns::kMost> lengths{};
  for (std::size_t at = from; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    for (std::size_t j = 0; j < runs.Count(); ++j) {
      lengths[j] = runs.Holds(j, byte) ? lengths[j] + 1 : 0;
      if (lengths[j] >= runs.Run(j)) return at;
    }
  }
  return text.size();
}

}  // namespace scalar

#if defined(__SSE2__)
namespace sse2 {

// Sixteen bytes at a time: each set's bytes as a mask, bit k for byte k, and the runs in it found
// by ANDing the mask with itself shifted, the previous block's mask below it, so that a run that
// began there counts; a run longer than a block is counted across blocks instead. The last bytes,
// fewer than sixteen, go to the scalar body from far enough back to see a run that began before
// them (a run found there that ended earlier would have been found here).
[[nodiscard]] inline std::size_t FindRun(const ByteRuns& runs, std::string_view text, std::size_t from) {
  const std::size_t n = text.size();
  const std::size_t sets = runs.Count();
  if (sets == 0) return n;
  // A byte is in [low, high] where byte - low, wrapping, is at most high - low.
  __m128i lows[ByteRuns::kMost][ByteRuns::kRanges];
  __m128i widths[ByteRuns::kMost][ByteRuns::kRanges];
  for (std::size_t j = 0; j < sets; ++j) {
    for (std::size_t r = 0; r < runs.RangeCount(j); ++r) {
      lows[j][r] = _mm_set1_epi8(static_cast<char>(runs.RangeOf(j, r).low));
      widths[j][r] = _mm_set1_epi8(static_cast<char>(runs.RangeOf(j, r).high - runs.RangeOf(j, r).low));
    }
  }
  std::array<std::uint32_t, ByteRuns::kMost> previous{};  // the last block's mask
  std::array<std::size_t, ByteRuns::kMost> carried{};     // bytes of the set in a row up to the block
  std::size_t at = from;
  for (; at < n && n - at >= 16; at += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    std::size_t first = 16;  // the earliest end of a run in this block
    for (std::size_t j = 0; j < sets; ++j) {
      __m128i in = _mm_cmplt_epi8(bytes, _mm_setzero_si128());  // from 0x80 up
      for (std::size_t r = 0; r < runs.RangeCount(j); ++r) {
        const __m128i offset = _mm_sub_epi8(bytes, lows[j][r]);
        in = _mm_or_si128(in, _mm_cmpeq_epi8(_mm_min_epu8(offset, widths[j][r]), offset));
      }
      const auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(in));
      const std::size_t run = runs.Run(j);
      if (run <= 16) {
        // Bit k of `ends` (k from 16) is set where the `run` bytes up to byte k - 16 are all held.
        const std::uint32_t window = mask << 16 | previous[j];
        std::uint32_t ends = window;
        std::size_t covered = 1;
        for (; covered * 2 <= run; covered *= 2) ends &= ends << covered;
        ends &= ends << (run - covered);
        ends >>= 16;
        if (ends != 0) first = std::min<std::size_t>(first, static_cast<std::size_t>(std::countr_zero(ends)));
      } else {
        const auto ones = static_cast<std::size_t>(std::countr_one(mask));
        if (carried[j] + ones >= run) first = std::min(first, run - carried[j] - 1);
        carried[j] =
            mask == 0xFFFF ? std::min(carried[j] + 16, run) : static_cast<std::size_t>(std::countl_one(mask << 16));
      }
      previous[j] = mask;
    }
    if (first < 16) return at + first;
  }
  // Back by as much as a run may have begun before the rest, but not before `from`.
  const std::size_t back = std::min(at - from, runs.LongestRun() - 1);
  return scalar::FindRun(runs, text, at - back);
}

}  // namespace sse2

namespace native = sse2;
#else
namespace native = scalar;
#endif

}  // namespace scan
