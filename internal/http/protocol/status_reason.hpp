#pragma once

#include <string_view>

namespace http {

// The reason phrase of a status code; empty for a code without one.
std::string_view StatusReason(int status);

}  // namespace http
