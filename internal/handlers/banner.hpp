#pragma once

#include "internal/http/api/request.hpp"
#include "internal/http/api/response_writer.hpp"

namespace handlers {

// Answers every path that no other route takes.
void Banner(http::ResponseWriter& writer, const http::Request& request);

}  // namespace handlers
