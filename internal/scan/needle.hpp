#pragma once

// The directory search's scan for literals that every match of a term holds: where the first of
// a few short byte strings occurs in names laid end to end, ASCII letters in either case. A
// scalar body, compiled on every target, and where the target has SSE2 one that tests sixteen
// places at a time; callers use `native`, and the tests hold the two against each other on texts
// that end where readable memory ends. The scan reads no byte outside the text it is given.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace scan {

// Up to kMost strings of 1 to kLongest bytes. A lower-case ASCII letter of a needle matches itself
// and its upper case; every other byte matches only itself.
class Needles {
 public:
  static constexpr std::size_t kMost = 8;
  static constexpr std::size_t kLongest = 16;

  // False, with nothing added, for an empty needle, one longer than kLongest, or one past kMost.
  bool Add(std::string_view needle) {
    if (needle.empty() || needle.size() > kLongest || count_ == kMost) return false;
    for (std::size_t i = 0; i < needle.size(); ++i) {
      const char c = needle[i];
      bytes_[count_][i] = c;
      folds_[count_][i] = c >= 'a' && c <= 'z' ? 0x20 : 0;
    }
    lengths_[count_] = static_cast<std::uint8_t>(needle.size());
    longest_ = needle.size() > longest_ ? needle.size() : longest_;
    ++count_;
    return true;
  }

  [[nodiscard]] std::size_t Count() const { return count_; }
  [[nodiscard]] std::size_t Longest() const { return longest_; }
  [[nodiscard]] std::size_t Length(std::size_t j) const { return lengths_[j]; }
  [[nodiscard]] char First(std::size_t j) const { return bytes_[j][0]; }
  [[nodiscard]] char Last(std::size_t j) const { return bytes_[j][lengths_[j] - 1]; }

  // Whether needle j stands at `at`, where the text holds at least Length(j) more bytes: a byte
  // ORed with 0x20 is the lower-case letter exactly where it is that letter in either case.
  [[nodiscard]] bool At(std::size_t j, const char* at) const {
    for (std::size_t i = 0; i < lengths_[j]; ++i) {
      if ((at[i] | folds_[j][i]) != bytes_[j][i]) return false;
    }
    return true;
  }

 private:
  std::array<std::array<char, kLongest>, kMost> bytes_{};
  std::array<std::array<char, kLongest>, kMost> folds_{};  // 0x20 under each lower-case letter
  std::array<std::uint8_t, kMost> lengths_{};
  std::size_t count_ = 0;
  std::size_t longest_ = 0;
};

namespace scalar {

// The first place from `from` on where a needle stands wholly inside `text`, or the text's size.
[[nodiscard]] inline std::size_t FindNeedle(const Needles& needles, std::string_view text, std::size_t from) {
  const std::size_t n = text.size();
  for (std::size_t at = from; at < n; ++at) {
    for (std::size_t j = 0; j < needles.Count(); ++j) {
      if (needles.Length(j) <= n - at && needles.At(j, text.data() + at)) return at;
    }
  }
  return n;
}

}  // namespace scalar

#if defined(__SSE2__)
namespace sse2 {

// Each needle's first and last bytes are compared at sixteen places at once, the text's bytes
// ORed with 0x20 as the needles' are: that keeps every place where a needle stands (and some
// more), and only those places are compared byte by byte. The last places, where a needle's last
// byte would lie past the sixteen bytes that can still be read, go to the scalar body.
[[nodiscard]] inline std::size_t FindNeedle(const Needles& needles, std::string_view text, std::size_t from) {
  const std::size_t n = text.size();
  const std::size_t count = needles.Count();
  if (count == 0) return n;
  const __m128i fold = _mm_set1_epi8(0x20);
  __m128i firsts[Needles::kMost];
  __m128i lasts[Needles::kMost];
  for (std::size_t j = 0; j < count; ++j) {
    firsts[j] = _mm_set1_epi8(static_cast<char>(needles.First(j) | 0x20));
    lasts[j] = _mm_set1_epi8(static_cast<char>(needles.Last(j) | 0x20));
  }
  const char* const data = text.data();
  const auto load = [data, fold](std::size_t at) {
    return _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at)), fold);
  };
  std::size_t at = from;
  for (; at < n && n - at >= needles.Longest() + 15; at += 16) {
    const __m128i heads = load(at);
    unsigned places = 0;
    for (std::size_t j = 0; j < count; ++j) {
      const __m128i tails = load(at + needles.Length(j) - 1);
      places |= static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(heads, firsts[j]), _mm_cmpeq_epi8(tails, lasts[j]))));
    }
    for (; places != 0; places &= places - 1) {
      const std::size_t place = at + static_cast<std::size_t>(__builtin_ctz(places));
      for (std::size_t j = 0; j < count; ++j) {
        if (needles.At(j, data + place)) return place;
      }
    }
  }
  return scalar::FindNeedle(needles, text, at);
}

}  // namespace sse2

namespace native = sse2;
#else
namespace native = scalar;
#endif

}  // namespace scan
