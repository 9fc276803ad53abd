#pragma once

#include <string>
#include <string_view>

#include "internal/json/parser.hpp"

namespace json::detail {

// What decoding does with bytes where no UTF-8 sequence begins and with lone surrogate
// escapes: a request body has them replaced by U+FFFD, a document is refused.
enum class BadText : bool { kRepair, kRefuse };

// Appends the decoding of `raw`, the bytes between a string's quotes, which the parser has
// already checked. Under kRefuse, a fault's offset is relative to the start of `raw`.
[[nodiscard]] Parsed DecodeString(std::string_view raw, std::string& out, BadText policy);

// Decoding that repairs cannot fail.
inline void DecodeRepairing(std::string_view raw, std::string& out) {
  static_cast<void>(DecodeString(raw, out, BadText::kRepair));
}

}  // namespace json::detail
