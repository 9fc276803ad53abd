/*
 * Maps a status code to its reason phrase by binary search over a constant table of code and
 * phrase pairs; a code the table lacks gets an empty view.
 */
#include "internal/http/protocol/status_reason.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace http {
namespace {

// Sorted by code.
constexpr std::array<std::pair<int, std::string_view>, 39> kReasons{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
}};

// The binary search below needs codes in ascending order, so a row added out of place fails to
// build rather than making the codes after it unfindable.
static_assert(std::is_sorted(kReasons.begin(), kReasons.end()));

}  // namespace

std::string_view StatusReason(int status) {
  // Finds the first row whose code is not below `status`; for 402 that is the 403 row, whose code
  // differs, so the result is empty.
  const auto it = std::lower_bound(kReasons.begin(), kReasons.end(), status,
                                   [](const auto& entry, int code) { return entry.first < code; });
  return it != kReasons.end() && it->first == status ? it->second : std::string_view{};
}

}  // namespace http
