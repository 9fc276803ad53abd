#include "internal/models/user.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "internal/cesar/cesar.hpp"
#include "internal/models/pattern.hpp"
#include "internal/process/worker_pool.hpp"

namespace models {
namespace {

Users authorized_users;
bool installed = false;

// Entries walked between two looks at the stop token; the least a part of a split walk takes.
constexpr std::size_t kChunk = 4096;
// From this many entries on a walk is split across the worker pool. Below it, handing parts
// to other threads costs more than it saves, and a search does not first read its term for
// names it can pass over (see bench/directory_bench.cpp for the measurement).
constexpr std::size_t kSplitFrom = std::size_t{1} << 15;
// Parts of a split walk per thread that can take one: parts of equal size finish at
// different times on a busy machine, and a thread that is done early takes another.
constexpr std::size_t kPartsPerThread = 4;

// Equality whose time depends only on the lengths, so a reply's timing does not tell how
// much of a secret matched; only a length mismatch answers early. Eight bytes at a time, and
// never a branch on their contents.
bool SecretEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  std::uint64_t diff = 0;
  std::size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    diff |= x ^ y;
  }
  for (; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// How a walk of `count` entries is cut: `parts` ranges of `size` entries, the last shorter.
struct Split {
  std::size_t parts = 1;
  std::size_t size = 0;
};

Split SplitFor(std::size_t count) {
  if (count < kSplitFrom) return {1, count};
  const auto& pool = process::WorkerPool::Shared();
  if (pool.Threads() == 1) return {1, count};
  const std::size_t wanted = std::min<std::size_t>(pool.Threads() * kPartsPerThread, (count + kChunk - 1) / kChunk);
  if (wanted <= 1) return {1, count};
  const std::size_t size = (count + wanted - 1) / wanted;
  return {(count + size - 1) / size, size};
}

// The first i in [0, count) for which test(i) holds, or count where none does. Ranges before
// a match found are walked to their end, so the first in directory order wins.
template <class Test>
errors::Result<std::size_t> FindFirst(std::size_t count, const std::stop_token& stop, const Test& test) {
  const auto walk = [&](std::size_t begin, std::size_t end, const auto& give_up) -> std::size_t {
    for (std::size_t chunk = begin; chunk < end; chunk += kChunk) {
      if (give_up(chunk)) return end;
      const std::size_t chunk_end = std::min(end, chunk + kChunk);
      for (std::size_t i = chunk; i < chunk_end; ++i) {
        if (test(i)) return i;
      }
    }
    return end;
  };
  const Split split = SplitFor(count);
  if (split.parts == 1) {
    bool stopped = false;
    const std::size_t found = walk(0, count, [&](std::size_t) { return stopped = stop.stop_requested(); });
    if (stopped) return errors::Errc::kCancelled;
    return found;
  }
  std::atomic<std::size_t> first{count};
  std::atomic<bool> stopped{false};
  process::WorkerPool::Shared().Run(split.parts, [&](std::size_t part) {
    const std::size_t begin = part * split.size;
    const std::size_t end = std::min(count, begin + split.size);
    const auto give_up = [&](std::size_t chunk) {
      if (stopped.load(std::memory_order_relaxed)) return true;
      if (stop.stop_requested()) {
        stopped.store(true, std::memory_order_relaxed);
        return true;
      }
      return first.load(std::memory_order_relaxed) < chunk;  // an earlier range matched
    };
    const std::size_t found = walk(begin, end, give_up);
    if (found == end) return;
    for (std::size_t seen = first.load(); found < seen && !first.compare_exchange_weak(seen, found);) {
    }
  });
  if (stopped.load()) return errors::Errc::kCancelled;
  return first.load();
}

// The places i in [0, count), in order, for which test(i) holds.
template <class Test>
errors::Result<std::vector<std::uint32_t>> FindAll(std::size_t count, const std::stop_token& stop, const Test& test) {
  const auto walk = [&](std::size_t begin, std::size_t end, std::vector<std::uint32_t>& found, const auto& give_up) {
    // Room for every entry at once: the pages of what is never written are never touched,
    // and a search that matches most entries does not copy its list again and again.
    found.reserve(end - begin);
    for (std::size_t chunk = begin; chunk < end; chunk += kChunk) {
      if (give_up()) return;
      const std::size_t chunk_end = std::min(end, chunk + kChunk);
      for (std::size_t i = chunk; i < chunk_end; ++i) {
        if (test(i)) found.push_back(static_cast<std::uint32_t>(i));
      }
    }
  };
  const Split split = SplitFor(count);
  std::vector<std::uint32_t> found;
  if (split.parts == 1) {
    bool stopped = false;
    walk(0, count, found, [&] { return stopped = stop.stop_requested(); });
    if (stopped) return errors::Errc::kCancelled;
    return found;
  }
  std::vector<std::vector<std::uint32_t>> parts(split.parts);
  std::atomic<bool> stopped{false};
  process::WorkerPool::Shared().Run(split.parts, [&](std::size_t part) {
    const std::size_t begin = part * split.size;
    walk(begin, std::min(count, begin + split.size), parts[part], [&] {
      if (stopped.load(std::memory_order_relaxed)) return true;
      if (!stop.stop_requested()) return false;
      stopped.store(true, std::memory_order_relaxed);
      return true;
    });
  });
  if (stopped.load()) return errors::Errc::kCancelled;
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  found.reserve(total);
  for (auto& part : parts) {
    found.insert(found.end(), part.begin(), part.end());
    std::vector<std::uint32_t>().swap(part);
  }
  return found;
}

// What a walk can tell about a name before it asks the engine: its length, and for a term
// anchored at the start the bytes every match begins with.
struct Prefilter {
  std::size_t shortest = 0;
  std::string prefix;

  bool MayMatch(std::string_view name) const { return name.size() >= shortest && name.starts_with(prefix); }
};

Prefilter PrefilterFor(std::string_view term, const RE2& pattern) {
  const TermShape shape = ShapeOf(term);
  Prefilter filter;
  filter.shortest = shape.shortest;
  // Every match that starts at the start lies between these two; so does what they begin with.
  constexpr int kLongestPrefix = 64;
  std::string low;
  std::string high;
  if (shape.anchored_start && pattern.PossibleMatchRange(&low, &high, kLongestPrefix)) {
    const auto [l, h] = std::mismatch(low.begin(), low.end(), high.begin(), high.end());
    filter.prefix.assign(low.begin(), l);
  }
  return filter;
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
}

void Users::Builder::Add(std::string_view username, std::string_view plain_password, std::string_view token) {
  names_.Append(username);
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
  users.names_ = std::move(names_);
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
  return held;
}

errors::Result<std::string> Users::GetToken(std::string_view username, std::string_view password,
                                            std::stop_token stop) const {
  const auto ciphered = StoredPassword(password);
  const auto found = FindFirst(Size(), stop, [&](std::size_t i) {
    // Names are no secret: lengths first, then the bytes of those that fit.
    const std::uint32_t start = names_.starts[i];
    if (names_.starts[i + 1] - start != username.size()) return false;
    if (std::memcmp(names_.bytes.data() + start, username.data(), username.size()) != 0) return false;
    return SecretEqual(passwords_.Text(i), ciphered);
  });
  if (!found) return found.error();
  if (*found == Size()) return errors::Errc::kUserNotFound;
  return std::string(tokens_.Text(*found));
}

errors::Result<bool> Users::IsAuthorized(std::string_view token, std::stop_token stop) const {
  const auto found = FindFirst(Size(), stop, [&](std::size_t i) { return SecretEqual(tokens_.Text(i), token); });
  if (!found) return {boost::system::in_place_error, found.error()};
  return *found != Size();
}

bool Users::IsAuthorized(std::string_view token) const {
  const auto authorized = IsAuthorized(token, std::stop_token());
  return authorized && *authorized;
}

errors::Result<std::vector<std::uint32_t>> Users::Matches(std::string_view term, std::stop_token stop) const {
  const auto pattern = CompilePattern(term);
  if (!pattern) return pattern.error();
  const RE2& compiled = **pattern;
  // An unanchored search that asks for no submatch: the engine's cheapest question.
  const auto matches = [&compiled](std::string_view name) {
    return compiled.Match(re2::StringPiece(name.data(), name.size()), 0, name.size(), RE2::UNANCHORED, nullptr, 0);
  };
  // Reading the term costs little, but more than a small directory's whole walk.
  if (Size() < kChunk) return FindAll(Size(), stop, [&](std::size_t i) { return matches(names_.Text(i)); });
  const Prefilter filter = PrefilterFor(term, compiled);
  return FindAll(Size(), stop, [&](std::size_t i) {
    const std::string_view name = names_.Text(i);
    return filter.MayMatch(name) && matches(name);
  });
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
