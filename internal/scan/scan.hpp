#pragma once

// The byte scans that run over every request body and every reply: the JSON reader's
// whitespace and string scans, the JSON writer's test for bytes that need more than copying,
// and the content sniffer's test for a binary byte. Each has a scalar body, compiled on every
// target, and where the target has SSE2 one that takes sixteen bytes at a time; callers use
// `native`, and the tests hold the two against each other on texts that end where readable
// memory ends. A scan reads no byte outside the text it is given.

#include <array>
#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace scan {

// Where a JSON string's run of plain bytes stops: `end` is the first quote, backslash or
// control byte (or the end of the text), and `high` tells whether a byte from 0x80 up came
// before it.
struct StringStop {
  std::size_t end = 0;
  bool high = false;
  friend bool operator==(const StringStop&, const StringStop&) = default;
};

namespace scalar {

constexpr bool IsJsonWhitespace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What a JSON string written out cannot hold as it is: control bytes, the quote and the
// backslash, the HTML-significant "<", ">" and "&" (so that no reply reads as markup), and
// every byte from 0x80 up (a multi-byte sequence is checked before it is copied).
inline constexpr auto kNotCopied = [] {
  std::array<bool, 256> marked{};
  for (std::size_t b = 0; b < 0x20; ++b) marked[b] = true;
  for (const unsigned char b : {'"', '\\', '<', '>', '&'}) marked[b] = true;
  for (std::size_t b = 0x80; b < 0x100; ++b) marked[b] = true;
  return marked;
}();

// A byte that no text holds, for the content sniffer.
constexpr bool IsBinary(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// The first byte from `from` on that is not JSON whitespace, or the text's size.
[[nodiscard]] inline std::size_t JsonWhitespaceEnd(std::string_view text, std::size_t from) {
  while (from < text.size() && IsJsonWhitespace(static_cast<unsigned char>(text[from]))) ++from;
  return from;
}

// Where the string whose bytes begin at `from` stops being plain.
[[nodiscard]] inline StringStop JsonStringStop(std::string_view text, std::size_t from) {
  bool high = false;
  for (; from < text.size(); ++from) {
    const auto byte = static_cast<unsigned char>(text[from]);
    if (byte == '"' || byte == '\\' || byte < 0x20) break;
    high = high || byte >= 0x80;
  }
  return {from, high};
}

// The first byte from `from` on that a JSON string written out cannot copy, or the size.
[[nodiscard]] inline std::size_t JsonCopyEnd(std::string_view text, std::size_t from) {
  while (from < text.size() && !kNotCopied[static_cast<unsigned char>(text[from])]) ++from;
  return from;
}

[[nodiscard]] inline bool HasBinaryByte(std::string_view text) {
  for (const char c : text) {
    if (IsBinary(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

}  // namespace scalar

#if defined(__SSE2__)
namespace sse2 {
namespace detail {

inline __m128i Load(const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

// Eight bytes into the low half; the high half is zero.
inline __m128i LoadHalf(const char* at) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)); }

inline __m128i Equal(__m128i bytes, char c) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)); }

// All ones in each lane below 0x20: there the unsigned maximum with 0x20 differs from the byte.
inline __m128i Control(__m128i bytes) {
  return _mm_xor_si128(_mm_cmpeq_epi8(_mm_max_epu8(bytes, _mm_set1_epi8(0x20)), bytes), _mm_set1_epi8(-1));
}

// One bit per lane, from each lane's top bit: for the bytes themselves, those from 0x80 up.
inline unsigned Bits(__m128i lanes) { return static_cast<unsigned>(_mm_movemask_epi8(lanes)); }

inline unsigned FirstBit(unsigned bits) { return static_cast<unsigned>(__builtin_ctz(bits)); }

// The lanes that scalar::kNotCopied marks.
inline unsigned NotCopiedBits(__m128i bytes) {
  const __m128i marked =
      _mm_or_si128(_mm_or_si128(Equal(bytes, '"'), Equal(bytes, '\\')),
                   _mm_or_si128(_mm_or_si128(Equal(bytes, '<'), Equal(bytes, '>')), Equal(bytes, '&')));
  return Bits(_mm_or_si128(_mm_or_si128(Control(bytes), marked), bytes));
}

// Whether one of `lanes` of `bytes`, where lane k holds at[k], is a binary byte: only those
// below 0x20 are looked at closer.
inline bool HasBinaryLane(__m128i bytes, const char* at, unsigned lanes) {
  for (unsigned low = Bits(Control(bytes)) & lanes; low != 0; low &= low - 1) {
    if (scalar::IsBinary(static_cast<unsigned char>(at[FirstBit(low)]))) return true;
  }
  return false;
}

}  // namespace detail

[[nodiscard]] inline std::size_t JsonWhitespaceEnd(std::string_view text, std::size_t from) {
  const std::size_t size = text.size();
  // Compact JSON has no run at all: its first byte tells.
  if (from == size || !scalar::IsJsonWhitespace(static_cast<unsigned char>(text[from]))) return from;
  // A long run (a body padded with spaces) goes sixteen bytes at a time.
  for (; from + 16 <= size; from += 16) {
    const __m128i bytes = detail::Load(text.data() + from);
    const unsigned other =
        detail::Bits(_mm_or_si128(_mm_or_si128(detail::Equal(bytes, ' '), detail::Equal(bytes, '\t')),
                                  _mm_or_si128(detail::Equal(bytes, '\n'), detail::Equal(bytes, '\r')))) ^
        0xFFFFu;
    if (other != 0) return from + detail::FirstBit(other);
  }
  return scalar::JsonWhitespaceEnd(text, from);
}

[[nodiscard]] inline StringStop JsonStringStop(std::string_view text, std::size_t from) {
  bool high = false;
  for (; from + 16 <= text.size(); from += 16) {
    const __m128i bytes = detail::Load(text.data() + from);
    const unsigned stops = detail::Bits(
        _mm_or_si128(_mm_or_si128(detail::Equal(bytes, '"'), detail::Equal(bytes, '\\')), detail::Control(bytes)));
    const unsigned highs = detail::Bits(bytes);
    if (stops != 0) {
      const unsigned first = detail::FirstBit(stops);
      return {from + first, high || (highs & ((1u << first) - 1)) != 0};
    }
    high = high || highs != 0;
  }
  const StringStop rest = scalar::JsonStringStop(text, from);
  return {rest.end, high || rest.high};
}

// Sixteen bytes at a time; the last few are read in one more block that overlaps bytes
// already looked at (or lying before `from`), whose bits are dropped, so that a short name
// or password costs one test, not one per byte.
[[nodiscard]] inline std::size_t JsonCopyEnd(std::string_view text, std::size_t from) {
  const std::size_t n = text.size();
  const char* const data = text.data();
  for (; from + 16 <= n; from += 16) {
    const unsigned marked = detail::NotCopiedBits(detail::Load(data + from));
    if (marked != 0) return from + detail::FirstBit(marked);
  }
  const std::size_t left = n - from;
  if (left == 0) return n;
  if (n >= 16) {
    const unsigned marked = detail::NotCopiedBits(detail::Load(data + n - 16)) >> (16 - left);
    return marked != 0 ? from + detail::FirstBit(marked) : n;
  }
  if (left >= 8) {
    // Bytes from..from+7 in the low half, n-8..n-1 in the high half.
    const __m128i bytes = _mm_unpacklo_epi64(detail::LoadHalf(data + from), detail::LoadHalf(data + n - 8));
    const unsigned marked = detail::NotCopiedBits(bytes);
    if ((marked & 0xFF) != 0) return from + detail::FirstBit(marked & 0xFF);
    return (marked >> 8) != 0 ? n - 8 + detail::FirstBit(marked >> 8) : n;
  }
  return scalar::JsonCopyEnd(text, from);
}

// The last few bytes are read in one more block that overlaps bytes already looked at
// (looking twice changes no answer), and a text of 8 to 15 bytes in two halves that overlap,
// so that a short body such as the banner costs two tests, not one per byte.
[[nodiscard]] inline bool HasBinaryByte(std::string_view text) {
  const std::size_t n = text.size();
  const char* const data = text.data();
  if (n >= 16) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      if (detail::HasBinaryLane(detail::Load(data + i), data + i, 0xFFFF)) return true;
    }
    return i < n && detail::HasBinaryLane(detail::Load(data + n - 16), data + n - 16, 0xFFFF);
  }
  if (n >= 8) {
    return detail::HasBinaryLane(detail::LoadHalf(data), data, 0xFF) ||
           detail::HasBinaryLane(detail::LoadHalf(data + n - 8), data + n - 8, 0xFF);
  }
  return scalar::HasBinaryByte(text);
}

}  // namespace sse2

namespace native = sse2;
#else
namespace native = scalar;
#endif

}  // namespace scan
