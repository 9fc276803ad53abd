#pragma once

#include <array>
#include <ctime>
#include <string_view>

namespace http {

// IMF-fixdate, always 29 characters: "Sun, 06 Nov 1994 08:49:37 GMT".
using HttpDateText = std::array<char, 29>;
HttpDateText FormatHttpDate(std::time_t time);

// The current time as an IMF-fixdate, formatted at most once a second on each thread.
std::string_view CurrentHttpDate();

}  // namespace http
