/*
 * Answers POST /login: the call operator picks by directory size where Answer runs, and Answer
 * checks the method, reads the JSON body, asks users_ for the token and writes name and token back
 * as JSON.
 */
#include "internal/handlers/login.hpp"

#include <utility>

#include "internal/handlers/beside_the_loop.hpp"
#include "internal/handlers/json_body.hpp"
#include "internal/http/api/error_reply.hpp"

namespace handlers {

void Login::operator()(http::ResponseWriter& writer, const http::Request& request) const {
  // From 65536 entries (kLongLookupFrom) on, the answer runs off the event loop.
  AnswerBesideTheLoop(users_.Size() >= kLongLookupFrom, *this, writer, request);
}

void Login::Answer(http::ResponseWriter& writer, const http::Request& request, std::stop_token stop) const {
  if (request.Method() != "POST") {
    http::ErrorReply(writer, "Not Allowed", 405);
    return;
  }
  LoginRequest parsedBody;
  if (!ReadJson(request, parsedBody)) {
    http::ErrorReply(writer, "Bad Request", 400);
    return;
  }
  auto token = users_.GetToken(parsedBody.Username, parsedBody.Password, std::move(stop));
  if (!token) {
    http::ErrorReply(writer, "Login or password incorrect", 401);
    return;
  }
  writer.Headers().Set("Content-Type", "application/json");
  // The name is moved out only now, after GetToken has used it.
  WriteJson(writer, LoginResponse{std::move(parsedBody.Username), std::move(*token)});
}

}  // namespace handlers
