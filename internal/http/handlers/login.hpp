/*
 * Declares the handler that exchanges a user name and password for a token.
 */
#pragma once

#include "internal/http/request.hpp"
#include "internal/http/response_writer.hpp"

namespace handlers {

void Login(http::ResponseWriter& writer, http::Request& request);

}  // namespace handlers
