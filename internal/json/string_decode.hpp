#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/json/parser.hpp"

namespace json::detail {

// What decoding does with bytes where no UTF-8 sequence begins and with lone surrogate
// escapes: a request body has them replaced by U+FFFD, a document is refused.
enum class BadText : bool { Repair, Refuse };

// Appends the decoding of `raw`, the bytes between a string's quotes, which the parser has
// already checked. Under Refuse, a fault's offset is relative to the start of `raw`.
std::optional<Fault> DecodeString(std::string_view raw, std::string& out, BadText policy);

}  // namespace json::detail
