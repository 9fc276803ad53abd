#pragma once

#include <string_view>

namespace http {

// The content type of a body whose handler set none, from at most its first 512 bytes:
// the WHATWG MIME-sniffing byte patterns in turn, then the text test.
std::string_view SniffContentType(std::string_view body);

}  // namespace http
