#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/record.hpp"
#include "internal/models/result.hpp"

namespace models {

// The key of the stored password form: passwords are kept and compared only after a
// right rotation by this many places.
inline constexpr std::int64_t KEY = 7;

struct User {
  std::string Username;
  std::string Password;  // stored password form
  std::string Token;

  static constexpr auto Fields() {
    return std::array{json::Field{"username", &User::Username}, json::Field{"password", &User::Password},
                      json::Field{"token", &User::Token}};
  }
};

// The stored password form of a plain password.
std::string StoredPassword(std::string_view plain);

// An ordered list of users; the order decides which entry a lookup finds first and the
// order of search results.
class Users {
 public:
  Users() = default;

  // Takes entries whose passwords are still plain and puts each into stored form in
  // place, so no plain password outlives the call.
  static Users FromPlainPasswords(std::vector<User> entries);

  // The token of the first entry with this name and this (plain) password.
  Result<std::string> GetToken(std::string_view username, std::string_view password) const;
  // Whether some entry holds exactly this token.
  bool IsAuthorized(std::string_view token) const;
  // Copies of the entries whose name the pattern matches anywhere, in order; a pattern
  // that does not compile gives no entries and the compile error.
  Result<std::vector<User>> Search(std::string_view term) const;

  std::span<const User> Entries() const { return entries_; }

 private:
  std::vector<User> entries_;
};

// The directory, loaded once at start and only read afterwards.
extern Users AuthorizedUsers;

}  // namespace models
