#include "internal/models/user.hpp"

#include <re2/re2.h>

#include <string>
#include <utility>

#include "internal/cesar/cesar.hpp"
#include "internal/models/pattern.hpp"

namespace models {

Users AuthorizedUsers;

namespace {

// Equality whose time depends only on the lengths, so a reply's timing does not tell how
// much of a secret matched; only a length mismatch answers early.
bool secretEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

RE2::Options patternOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  // Perl mode: Perl classes, word boundaries and \A \z, with ^ and $ only at the very ends.
  options.set_posix_syntax(false);
  options.set_longest_match(false);
  options.set_literal(false);
  options.set_case_sensitive(true);
  options.set_dot_nl(false);
  options.set_never_nl(false);  // negated classes and \s may match a line feed
  options.set_log_errors(false);
  return options;
}

}  // namespace

std::string StoredPassword(std::string_view plain) { return cesar::Rotate(plain, cesar::Right, KEY); }

Users Users::FromPlainPasswords(std::vector<User> entries) {
  Users users;
  for (auto& entry : entries) entry.Password = StoredPassword(entry.Password);
  users.entries_ = std::move(entries);
  return users;
}

Result<std::string> Users::GetToken(std::string_view username, std::string_view password) const {
  const auto ciphered = StoredPassword(password);
  for (const auto& user : entries_) {
    if (user.Username == username && secretEqual(user.Password, ciphered)) return {user.Token, std::nullopt};
  }
  return {{}, Error{"User not found"}};
}

bool Users::IsAuthorized(std::string_view token) const {
  for (const auto& user : entries_) {
    if (secretEqual(user.Token, token)) return true;
  }
  return false;
}

Result<std::vector<User>> Users::Search(std::string_view term) const {
  // The engine itself does not bound nesting, so deep patterns are refused before it
  // spends memory and time on them.
  if (GroupNesting(term) > MAX_GROUP_NESTING) {
    return {{}, Error{"invalid nesting depth: more than " + std::to_string(MAX_GROUP_NESTING) + " nested groups"}};
  }
  const RE2 pattern(re2::StringPiece(term.data(), term.size()), patternOptions());
  if (!pattern.ok()) return {{}, Error{pattern.error()}};
  Result<std::vector<User>> matches;
  for (const auto& user : entries_) {
    if (RE2::PartialMatch(user.Username, pattern)) matches.value.push_back(user);
  }
  return matches;
}

}  // namespace models
