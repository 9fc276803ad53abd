#pragma once

#include <functional>

#include "internal/http/api/request.hpp"
#include "internal/http/api/response_writer.hpp"

namespace http {

// Every handler answers through the writer and returns nothing. A handler may carry what
// it needs (the directory it reads), bound when the routes are registered.
using Handler = std::function<void(ResponseWriter& writer, const Request& request)>;

}  // namespace http
