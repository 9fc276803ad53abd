#include "internal/models/user.hpp"

#include <re2/re2.h>

#include <cstdint>
#include <utility>

#include "internal/cesar/cesar.hpp"
#include "internal/models/pattern.hpp"

namespace models {
namespace {

Users authorized_users;
bool installed = false;

// Equality whose time depends only on the lengths, so a reply's timing does not tell how
// much of a secret matched; only a length mismatch answers early.
bool SecretEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

const Users& AuthorizedUsers = authorized_users;

errors::Result<void> InstallAuthorizedUsers(Users users) {
  if (installed) return errors::Errc::kDirectoryInstalled;
  authorized_users = std::move(users);
  installed = true;
  return {};
}

std::string StoredPassword(std::string_view plain) { return cesar::Rotate(plain, cesar::Right, KEY); }

void Users::Builder::Add(std::string username, std::string_view plain_password, std::string token) {
  entries_.push_back({std::move(username), StoredPassword(plain_password), std::move(token)});
}

Users Users::FromPlainPasswords(std::vector<PlainUser> entries) {
  Builder builder;
  for (auto& entry : entries) builder.Add(std::move(entry.Username), entry.Password, std::move(entry.Token));
  return std::move(builder).Build();
}

errors::Result<std::string> Users::GetToken(std::string_view username, std::string_view password) const {
  const auto ciphered = StoredPassword(password);
  for (const auto& user : entries_) {
    if (user.Username == username && SecretEqual(user.Password, ciphered)) return user.Token;
  }
  return errors::Errc::kUserNotFound;
}

bool Users::IsAuthorized(std::string_view token) const {
  for (const auto& user : entries_) {
    if (SecretEqual(user.Token, token)) return true;
  }
  return false;
}

errors::Result<std::vector<std::uint32_t>> Users::Matches(std::string_view term) const {
  const auto pattern = CompilePattern(term);
  if (!pattern) return pattern.error();
  const RE2& compiled = **pattern;
  // Room for every entry at once: the pages of what is never written are never touched,
  // and a search that matches most entries does not copy its list again and again.
  std::vector<std::uint32_t> found;
  found.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const std::string& name = entries_[i].Username;
    // An unanchored search that asks for no submatch: the engine's cheapest question.
    if (compiled.Match(name, 0, name.size(), RE2::UNANCHORED, nullptr, 0)) {
      found.push_back(static_cast<std::uint32_t>(i));
    }
  }
  return found;
}

errors::Result<std::vector<User>> Users::Search(std::string_view term) const {
  const auto found = Matches(term);
  if (!found) return found.error();
  // Copied into a list sized once: a large result is not moved again and again as it grows.
  std::vector<User> matches;
  matches.reserve(found->size());
  for (const std::uint32_t i : *found) matches.push_back(entries_[i]);
  return matches;
}

}  // namespace models
