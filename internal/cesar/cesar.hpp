#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cesar {

// Which way letters move. Any other value is accepted and moves no letter.
using Direction = std::int64_t;
inline constexpr Direction Right = 1;
inline constexpr Direction Left = -1;

inline constexpr std::int32_t ALPHA_LEN = 26;

// Moves every letter of `input` along the 26-letter alphabet and leaves every other
// character alone. Ill-formed UTF-8 is repaired (one U+FFFD per offending byte), never refused.
std::string Rotate(std::string_view input, Direction dir, std::int64_t key);

}  // namespace cesar
