#pragma once

#include <array>
#include <stop_token>
#include <string>

#include "internal/http/api/request.hpp"
#include "internal/http/api/response_writer.hpp"
#include "internal/json/record.hpp"
#include "internal/models/user.hpp"

namespace handlers {

struct LoginRequest {
  std::string Username;
  std::string Password;  // plain, as the user knows it

  static constexpr auto Fields() {
    return std::array{json::Field{"username", &LoginRequest::Username},
                      json::Field{"password", &LoginRequest::Password}};
  }
};

struct LoginResponse {
  std::string Username;
  std::string Token;

  static constexpr auto Fields() {
    return std::array{json::Field{"username", &LoginResponse::Username}, json::Field{"token", &LoginResponse::Token}};
  }
};

// POST /login: exchanges a name and password for that user's token in `users`.
class Login {
 public:
  explicit Login(const models::Users& users) : users_(users) {}
  // On a large directory the walk goes on off the event loop, and stops if the client goes.
  void operator()(http::ResponseWriter& writer, const http::Request& request) const;
  // The whole answer, wherever it runs.
  void Answer(http::ResponseWriter& writer, const http::Request& request, std::stop_token stop) const;

 private:
  const models::Users& users_;
};

}  // namespace handlers
