#pragma once

#include <string_view>

#include "internal/http/api/response_writer.hpp"

namespace http {

// Answers 301 with "Location" = `path` + "?" + `query` (the query only when not empty),
// bytes from 0x80 up percent-escaped. GET and HEAD also get a short HTML link (the server
// sends HEAD none of its bytes); other methods get no body.
void Redirect(ResponseWriter& writer, std::string_view method, std::string_view path, std::string_view query);

}  // namespace http
