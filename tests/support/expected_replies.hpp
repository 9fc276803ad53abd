#pragma once

// Replies that tests of every layer expect byte for byte, with the Date masked.

#include <string>

namespace test_support {

inline const std::string kBannerReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\nContent-Length: 10\r\n\r\n"
    "dornavelt\n";

// The one error reply to a request that could not be served (memory ran out, a handler
// threw), after which the connection closes.
inline const std::string kFailedReply =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 22\r\nConnection: close\r\n\r\n"
    "Internal Server Error\n";

}  // namespace test_support
