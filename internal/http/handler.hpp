#pragma once

#include <functional>

#include "internal/http/request.hpp"
#include "internal/http/response_writer.hpp"

namespace http {

// Every handler answers through the writer and returns nothing. A handler may carry what
// it needs (the directory it reads), bound when the routes are registered.
using Handler = std::function<void(ResponseWriter& writer, const Request& request)>;

}  // namespace http
