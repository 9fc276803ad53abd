#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stop_token>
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

// One entry as the directory holds it: views of its texts, valid as long as the directory.
struct UserView {
  std::string_view Username;
  std::string_view Password;  // stored password form
  std::string_view Token;

  explicit operator User() const { return {std::string(Username), std::string(Password), std::string(Token)}; }
};

// An ordered list of users; the order decides which entry a lookup finds first and the
// order of search results.
//
// Laid out for its walks: each field of every entry in one run of bytes, in directory order,
// with where each entry's text begins, so that a walk streams through memory in order and
// reads only the field it tests, and only the bytes of texts whose length fits (of names,
// whose hash fits). A walk over
// a large directory is split into ranges that the process's worker pool runs on the CPUs it
// may use; its results keep directory order. Every walk polls its stop token between ranges
// of a few thousand entries and then fails with errors::Errc::kCancelled.
class Users {
  // One field of every entry: its texts end to end, and where each begins; one start more
  // than the entries, as each text ends where the next begins.
  struct Column {
    std::string bytes;
    std::vector<std::uint32_t> starts{0};
    std::uint32_t longest = 0;
    bool ascii = true;  // no text holds a byte from 0x80 up

    std::size_t Size() const { return starts.empty() ? 0 : starts.size() - 1; }
    std::string_view Text(std::size_t i) const { return {bytes.data() + starts[i], starts[i + 1] - starts[i]}; }
    void Append(std::string_view text);
    // A test of the i-th text's length alone, for a walk to pass over what cannot be equal.
    auto LengthIs(std::size_t length) const {
      return [this, length](std::size_t i) { return starts[i + 1] - starts[i] == length; };
    }
  };

 public:
  Users() = default;

  // Builds a directory entry by entry, each password put into stored form as it comes in.
  // A field whose texts pass 4 GiB in all throws std::length_error (a directory file is at
  // most 1 GiB).
  class Builder {
   public:
    void Add(std::string_view username, std::string_view plain_password, std::string_view token);
    Users Build() &&;

   private:
    Column names_;
    std::vector<std::uint32_t> name_tags_;
    Column passwords_;
    Column tokens_;
  };

  // Puts each password into stored form, so no plain password outlives the call.
  static Users FromPlainPasswords(std::vector<PlainUser> entries);

  // The token of the first entry with this name and this (plain) password.
  [[nodiscard]] errors::Result<std::string> GetToken(std::string_view username, std::string_view password,
                                                     std::stop_token stop = {}) const;
  // Whether some entry holds exactly this token.
  bool IsAuthorized(std::string_view token) const;
  // The same walk, which fails with kCancelled once `stop` is requested.
  [[nodiscard]] errors::Result<bool> IsAuthorized(std::string_view token, std::stop_token stop) const;
  // Copies of the entries whose name the pattern matches anywhere, in order; a pattern
  // that does not compile gives its compile error.
  [[nodiscard]] errors::Result<std::vector<User>> Search(std::string_view term, std::stop_token stop = {}) const;
  // The same walk, giving the places of those entries instead of copies: for a caller that
  // needs only some of their fields. Four bytes a place: a directory file of at most 1 GiB
  // holds far fewer than 2^32 entries.
  [[nodiscard]] errors::Result<std::vector<std::uint32_t>> Matches(std::string_view term,
                                                                   std::stop_token stop = {}) const;

  [[nodiscard]] std::size_t Size() const { return names_.Size(); }
  [[nodiscard]] bool Empty() const { return Size() == 0; }
  [[nodiscard]] UserView Entry(std::size_t i) const { return {names_.Text(i), passwords_.Text(i), tokens_.Text(i)}; }

  // The directory's own storage: a field's texts end to end and where each begins, for a
  // caller that reads one field of many entries, and for measuring what a walk reads.
  struct Field {
    std::string_view bytes;
    std::span<const std::uint32_t> starts;

    std::string_view Text(std::size_t i) const { return {bytes.data() + starts[i], starts[i + 1] - starts[i]}; }
  };
  [[nodiscard]] Field Names() const { return {names_.bytes, names_.starts}; }
  [[nodiscard]] std::span<const std::uint32_t> NameTags() const { return name_tags_; }
  [[nodiscard]] Field Passwords() const { return {passwords_.bytes, passwords_.starts}; }
  [[nodiscard]] Field Tokens() const { return {tokens_.bytes, tokens_.starts}; }

  // Bytes of memory the directory holds, its storage's capacity.
  [[nodiscard]] std::size_t HeldBytes() const;

 private:
  Column names_;
  // A hash of each name: a login compares four bytes an entry, and the name's own bytes only
  // where they agree, instead of reading every name's length and first bytes.
  std::vector<std::uint32_t> name_tags_;
  Column passwords_;
  Column tokens_;
};

// The process's one directory. Start-up installs it once, before serving; from then on it
// is only read, and nothing but the installation can reach it other than const.
extern const Users& AuthorizedUsers;

// Fills AuthorizedUsers. Fails if it was filled already: the directory is written once.
[[nodiscard]] errors::Result<void> InstallAuthorizedUsers(Users users);

}  // namespace models
