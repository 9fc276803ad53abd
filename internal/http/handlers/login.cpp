/*
 * Handles a login: it accepts only POST, reads the JSON body into a LoginRequest and asks the
 * stored users for a token for that name and password. It replies with the name and token as JSON.
 * Any failure ends in a single error reply: 405 for another method, 400 for a body that does not
 * read, 401 for a refused login.
 */
#include "internal/http/handlers/login.hpp"

#include <utility>

#include "internal/http/error_reply.hpp"
#include "internal/http/json_body.hpp"
#include "internal/models/user.hpp"

namespace handlers {

void Login(http::ResponseWriter& writer, http::Request& request) {
  if (request.method != "POST") {
    http::ErrorReply(writer, "Not Allowed", 405);
    return;
  }
  LoginRequest parsedBody;
  if (http::ReadJson(request, parsedBody)) {
    http::ErrorReply(writer, "Bad Request", 400);
    return;
  }
  auto token = models::AuthorizedUsers.GetToken(parsedBody.Username, parsedBody.Password);
  if (token.error) {
    http::ErrorReply(writer, "Login or password incorrect", 401);
    return;
  }
  writer.Header().Set("Content-Type", "application/json");
  http::WriteJson(writer, LoginResponse{std::move(parsedBody.Username), std::move(token.value)});
}

}  // namespace handlers
