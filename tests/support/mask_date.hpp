#pragma once

#include <string>
#include <string_view>

namespace e2e {

// The replies with each "Date" header value replaced by "<date>", so that they compare.
inline std::string MaskDate(std::string reply) {
  static constexpr std::string_view kName = "\r\nDate: ";
  static constexpr std::string_view kMask = "<date>";
  for (std::size_t at = reply.find(kName); at != std::string::npos; at = reply.find(kName, at + 1)) {
    const std::size_t start = at + kName.size();
    const std::size_t end = reply.find("\r\n", start);
    if (end == std::string::npos) break;
    reply.replace(start, end - start, kMask);
  }
  return reply;
}

}  // namespace e2e
