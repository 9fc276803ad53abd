#include "internal/models/user.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>

#include "internal/cesar/cesar.hpp"
#include "internal/models/name_search.hpp"
#include "internal/models/pattern.hpp"
#include "internal/models/walk.hpp"

namespace models {
namespace {

Users authorized_users;
bool installed = false;

using walk::kChunk;
// From how many entries on a lookup is split across the worker pool: below it, handing parts
// to other threads costs more than it saves (measured with bench/directory_bench). Such a walk
// compares texts, a nanosecond or two an entry.
constexpr std::size_t kSplitComparing = std::size_t{1} << 19;

std::uint64_t Word(const char* at) {
  std::uint64_t word = 0;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// Equality whose time depends only on the lengths, so a reply's timing does not tell how
// much of a secret matched; only a length mismatch answers early. Eight bytes at a time, the
// last eight overlapping those before them, and never a branch on their contents.
bool SecretEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const std::size_t n = a.size();
  std::uint64_t diff = 0;
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
  }
  for (std::size_t i = 0; i + 8 < n; i += 8) diff |= Word(a.data() + i) ^ Word(b.data() + i);
  diff |= Word(a.data() + n - 8) ^ Word(b.data() + n - 8);
  return diff == 0;
}

// The tag of a name that GetToken compares first: any hash does, the same at the load and at
// each login of one process.
std::uint32_t NameTag(std::string_view name) { return static_cast<std::uint32_t>(std::hash<std::string_view>{}(name)); }

// The first i in [0, count) for which maybe(i) and test(i) hold, or count where none does.
// Ranges before a match found are walked to their end, so the first in directory order wins.
template <class Maybe, class Test>
errors::Result<std::size_t> FindFirst(std::size_t count, const std::stop_token& stop, const Maybe& maybe,
                                      const Test& test) {
  const walk::Split split(count, kSplitComparing);
  if (split.parts == 1) {  // alone: the first match ends the walk, with nothing to share
    for (std::size_t chunk = 0; chunk < count; chunk += kChunk) {
      if (stop.stop_requested()) return errors::Errc::kCancelled;
      std::size_t first = count;
      const auto found = [&](std::size_t i) { return test(i) && (first = i, true); };
      if (walk::Scan(chunk, std::min(count, chunk + kChunk), maybe, found)) return first;
    }
    return count;
  }
  std::atomic<std::size_t> first{count};
  const auto found = [&](std::size_t i) {
    if (!test(i)) return false;
    for (std::size_t seen = first.load(); i < seen && !first.compare_exchange_weak(seen, i);) {
    }
    return true;
  };
  const auto ran =
      walk::RunParts(count, split, stop, [&](std::size_t begin, std::size_t end, std::size_t, const auto& give_up) {
        for (std::size_t chunk = begin; chunk < end; chunk += kChunk) {
          // Past a match in an earlier range, nothing here can win.
          if (give_up() || first.load(std::memory_order_relaxed) < chunk) return;
          if (walk::Scan(chunk, std::min(end, chunk + kChunk), maybe, found)) return;
        }
      });
  if (!ran) return ran.error();
  return first.load();
}

// An unanchored search that asks for no submatch: the engine's cheapest question.
bool Matched(const RE2& pattern, std::string_view name) {
  return pattern.Match(re2::StringPiece(name.data(), name.size()), 0, name.size(), RE2::UNANCHORED, nullptr, 0);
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

void Users::Column::Append(std::string_view text) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max() - bytes.size()) {
    throw std::length_error("directory field beyond 4 GiB");
  }
  bytes.append(text);
  starts.push_back(static_cast<std::uint32_t>(bytes.size()));
  longest = std::max(longest, static_cast<std::uint32_t>(text.size()));
  ascii = ascii && AllAscii(text);
}

void Users::Builder::Add(std::string_view username, std::string_view plain_password, std::string_view token) {
  names_.Append(username);
  name_tags_.push_back(NameTag(username));
  passwords_.Append(StoredPassword(plain_password));
  tokens_.Append(token);
}

Users Users::Builder::Build() && {
  Users users;
  // Growing by doubling left up to half of each column unused.
  for (Column* column : {&names_, &passwords_, &tokens_}) {
    column->bytes.shrink_to_fit();
    column->starts.shrink_to_fit();
  }
  name_tags_.shrink_to_fit();
  users.names_ = std::move(names_);
  users.name_tags_ = std::move(name_tags_);
  users.passwords_ = std::move(passwords_);
  users.tokens_ = std::move(tokens_);
  return users;
}

Users Users::FromPlainPasswords(std::vector<PlainUser> entries) {
  Builder builder;
  for (const auto& entry : entries) builder.Add(entry.Username, entry.Password, entry.Token);
  return std::move(builder).Build();
}

std::size_t Users::HeldBytes() const {
  std::size_t held = 0;
  for (const Column* column : {&names_, &passwords_, &tokens_}) {
    held += column->bytes.capacity() + column->starts.capacity() * sizeof(std::uint32_t);
  }
  held += name_tags_.capacity() * sizeof(std::uint32_t);
  return held;
}

errors::Result<std::string> Users::GetToken(std::string_view username, std::string_view password,
                                            std::stop_token stop) const {
  const auto ciphered = StoredPassword(password);
  // Names are no secret: their hashes first (on a small directory, which hashing the name
  // would cost more than it saves, their lengths), then the bytes of those that agree.
  const auto test = [&](std::size_t i) {
    return names_.Text(i) == username && SecretEqual(passwords_.Text(i), ciphered);
  };
  const std::uint32_t tag = Size() < kChunk ? 0 : NameTag(username);
  const auto found = Size() < kChunk
                         ? FindFirst(Size(), stop, names_.LengthIs(username.size()), test)
                         : FindFirst(
                               Size(), stop, [this, tag](std::size_t i) { return name_tags_[i] == tag; }, test);
  if (!found) return found.error();
  if (*found == Size()) return errors::Errc::kUserNotFound;
  return std::string(tokens_.Text(*found));
}

errors::Result<bool> Users::IsAuthorized(std::string_view token, std::stop_token stop) const {
  const auto found = FindFirst(Size(), stop, tokens_.LengthIs(token.size()),
                               [&](std::size_t i) { return SecretEqual(tokens_.Text(i), token); });
  if (!found) return {boost::system::in_place_error, found.error()};
  return *found != Size();
}

bool Users::IsAuthorized(std::string_view token) const {
  const auto authorized = IsAuthorized(token, std::stop_token());
  return authorized && *authorized;
}

errors::Result<std::vector<std::uint32_t>> Users::Matches(std::string_view term, std::stop_token stop) const {
  auto pattern = CompilePattern(term);
  if (!pattern) return pattern.error();
  // Reading the term, and compiling it again, cost more than a small directory's whole walk.
  if (Size() < kChunk) {
    if (stop.stop_requested()) return errors::Errc::kCancelled;
    std::vector<std::uint32_t> found;
    for (std::size_t i = 0; i < Size(); ++i) {
      if (Matched(**pattern, names_.Text(i))) found.push_back(static_cast<std::uint32_t>(i));
    }
    return found;
  }
  return SearchNames({names_.bytes, names_.starts, names_.longest, names_.ascii}, **pattern, stop);
}

errors::Result<std::vector<User>> Users::Search(std::string_view term, std::stop_token stop) const {
  const auto found = Matches(term, stop);
  if (!found) return found.error();
  // Copied into a list sized once: a large result is not moved again and again as it grows.
  std::vector<User> matches;
  matches.reserve(found->size());
  for (const std::uint32_t i : *found) matches.push_back(static_cast<User>(Entry(i)));
  return matches;
}

}  // namespace models
