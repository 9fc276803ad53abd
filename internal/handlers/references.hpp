#pragma once

#include <array>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"
#include "internal/http/api/request.hpp"
#include "internal/http/api/response_writer.hpp"
#include "internal/json/record.hpp"
#include "internal/models/user.hpp"

namespace handlers {

struct ReferencesRequest {
  std::string Term;    // a pattern over user names
  std::string Entity;  // only "users" is served

  static constexpr auto Fields() {
    return std::array{json::Field{"term", &ReferencesRequest::Term}, json::Field{"entity", &ReferencesRequest::Entity}};
  }
};

struct ReferenceMatch {
  std::string Username;
  std::string Data;  // the entry's stored password form

  static constexpr auto Fields() {
    return std::array{json::Field{"username", &ReferenceMatch::Username}, json::Field{"data", &ReferenceMatch::Data}};
  }
};

// The bearer token of the first "Authorization" header: "bearer" in any letter case, one
// space, then the token unchanged. Fails with "missing header" or "invalid token".
// The view points into the request's head.
[[nodiscard]] errors::Result<std::string_view> getToken(const http::RequestHeaders& headers);

// POST /references: the holder of any token in `users` searches their names by a pattern.
class References {
 public:
  explicit References(const models::Users& users) : users_(users) {}
  // On a large directory the walks go on off the event loop, and stop if the client goes.
  void operator()(http::ResponseWriter& writer, const http::Request& request) const;
  // The whole answer, wherever it runs.
  void Answer(http::ResponseWriter& writer, const http::Request& request, std::stop_token stop) const;

 private:
  const models::Users& users_;
};

}  // namespace handlers
