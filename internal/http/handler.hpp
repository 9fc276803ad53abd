#pragma once

#include "internal/http/request.hpp"
#include "internal/http/response_writer.hpp"

namespace http {

// Every handler answers through the writer and returns nothing.
using Handler = void (*)(ResponseWriter& writer, Request& request);

}  // namespace http
