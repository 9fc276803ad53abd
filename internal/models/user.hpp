#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/json/record.hpp"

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

// A user as the directory's setting gives it, before the load: the password still plain.
struct PlainUser {
  std::string Username;
  std::string Password;  // plain, as the user knows it
  std::string Token;

  static constexpr auto Fields() {
    return std::array{json::Field{"username", &PlainUser::Username}, json::Field{"password", &PlainUser::Password},
                      json::Field{"token", &PlainUser::Token}};
  }
};

// The stored password form of a plain password.
std::string StoredPassword(std::string_view plain);

// An ordered list of users; the order decides which entry a lookup finds first and the
// order of search results.
class Users {
 public:
  Users() = default;

  // Builds a directory entry by entry, each password put into stored form as it comes in.
  class Builder {
   public:
    void Add(std::string username, std::string_view plain_password, std::string token);
    Users Build() && { return Users(std::move(entries_)); }

   private:
    std::vector<User> entries_;
  };

  // Puts each password into stored form, so no plain password outlives the call.
  static Users FromPlainPasswords(std::vector<PlainUser> entries);

  // The token of the first entry with this name and this (plain) password.
  [[nodiscard]] errors::Result<std::string> GetToken(std::string_view username, std::string_view password) const;
  // Whether some entry holds exactly this token.
  bool IsAuthorized(std::string_view token) const;
  // Copies of the entries whose name the pattern matches anywhere, in order; a pattern
  // that does not compile gives its compile error.
  [[nodiscard]] errors::Result<std::vector<User>> Search(std::string_view term) const;
  // The same walk, giving the places in Entries() of those entries instead of copies: for a
  // caller that needs only some of their fields. Four bytes a place: a directory file of at
  // most 1 GiB holds far fewer than 2^32 entries.
  [[nodiscard]] errors::Result<std::vector<std::uint32_t>> Matches(std::string_view term) const;

  std::span<const User> Entries() const { return entries_; }

 private:
  explicit Users(std::vector<User> entries) : entries_(std::move(entries)) {}

  std::vector<User> entries_;
};

// The process's one directory. Start-up installs it once, before serving; from then on it
// is only read, and nothing but the installation can reach it other than const.
extern const Users& AuthorizedUsers;

// Fills AuthorizedUsers. Fails if it was filled already: the directory is written once.
[[nodiscard]] errors::Result<void> InstallAuthorizedUsers(Users users);

}  // namespace models
