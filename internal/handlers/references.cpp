#include "internal/handlers/references.hpp"

#include <array>
#include <vector>

#include "internal/ascii/ascii.hpp"
#include "internal/handlers/beside_the_loop.hpp"
#include "internal/handlers/json_body.hpp"
#include "internal/http/api/error_reply.hpp"

namespace handlers {
namespace {

bool IsBearer(std::string_view scheme) {
  // Under the simple lower-case mapping no code point outside ASCII lands on b, e, a or r,
  // so comparing ASCII letters without regard to case is exactly that mapping followed by
  // a byte comparison.
  return ascii::EqualsIgnoringCase(scheme, "bearer");
}

}  // namespace

errors::Result<std::string_view> getToken(const http::RequestHeaders& headers) {
  const auto value = headers.Get("Authorization");
  if (!value || value->empty()) return errors::Errc::kMissingHeader;
  const auto space = value->find(' ');
  if (space == std::string_view::npos || !IsBearer(value->substr(0, space))) return errors::Errc::kInvalidToken;
  return value->substr(space + 1);
}

void References::operator()(http::ResponseWriter& writer, const http::Request& request) const {
  AnswerBesideTheLoop(users_.Size() >= kLongSearchFrom, *this, writer, request);
}

void References::Answer(http::ResponseWriter& writer, const http::Request& request, std::stop_token stop) const {
  if (request.Method() != "POST") {
    http::ErrorReply(writer, "Not Allowed", 405);
    return;
  }
  // The body is not read until the token admits the request.
  const auto token = getToken(request.Headers());
  const auto authorized = token ? users_.IsAuthorized(*token, stop) : errors::Result<bool>(false);
  if (!authorized || !*authorized) {
    http::ErrorReply(writer, "Not authorized", 401);
    return;
  }
  ReferencesRequest parsedBody;
  if (!ReadJson(request, parsedBody)) {
    http::ErrorReply(writer, "Bad Request, entity and term keys required", 400);
    return;
  }
  if (parsedBody.Entity != "users") {
    http::ErrorReply(writer, "Bad Request", 418);
    return;
  }
  // Search's walk, without copying the whole entries only to drop their tokens.
  const auto matches = users_.Matches(parsedBody.Term, std::move(stop));
  if (!matches) {
    http::ErrorReply(writer, "Server Error", 500);
    return;
  }
  // The reply's list of ReferenceMatch, written from the entries' own texts.
  const auto names = users_.Names();
  const auto passwords = users_.Passwords();
  WriteJsonList<ReferenceMatch>(writer, matches->size(), [&](std::size_t k) {
    const std::uint32_t m = (*matches)[k];
    return std::array{names.Text(m), passwords.Text(m)};  // Username, Data
  });
}

}  // namespace handlers
