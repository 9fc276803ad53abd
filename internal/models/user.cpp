#include "internal/models/user.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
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
// From how many entries on a walk is split across the worker pool: below it, handing parts
// to other threads costs more than it saves (measured with bench/directory_bench). A walk
// that compares texts takes a nanosecond or two an entry; one that asks the engine about
// each name some hundred.
constexpr std::size_t kSplitComparing = std::size_t{1} << 19;
constexpr std::size_t kSplitSearching = std::size_t{1} << 14;
// Parts of a split walk per thread that can take one: parts of equal size finish at
// different times on a busy machine, and a thread that is done early takes another.
constexpr std::size_t kPartsPerThread = 4;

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

// Walks of a large directory under way in the process.
std::atomic<unsigned> large_walks{0};

// How a walk of `count` entries is cut: `parts` ranges of `size` entries, the last shorter.
// A walk from `split_from` entries on is counted while its Split lasts, and is cut for the
// pool's idle threads only while fewer such walks run than the pool has threads: with every
// CPU at work on other walks (many clients), a walk is quickest alone, and the pool's threads,
// idle while the event loops walk, would only take CPU from them.
class Split {
 public:
  Split(std::size_t count, std::size_t split_from) : size(count), counted_(count >= split_from) {
    if (!counted_) return;
    const unsigned running = large_walks.fetch_add(1) + 1;
    const auto& pool = process::WorkerPool::Shared();
    if (running >= pool.Threads()) return;
    const std::size_t helpers = std::min(pool.Idle(), pool.Threads() - running);
    const std::size_t wanted = std::min<std::size_t>((helpers + 1) * kPartsPerThread, (count + kChunk - 1) / kChunk);
    if (wanted <= 1) return;
    size = (count + wanted - 1) / wanted;
    parts = (count + size - 1) / size;
  }
  ~Split() {
    if (counted_) large_walks.fetch_sub(1);
  }
  Split(const Split&) = delete;
  Split& operator=(const Split&) = delete;

  std::size_t parts = 1;
  std::size_t size;

 private:
  bool counted_;
};

// Runs `walk(begin, end, part, give_up)` over the parts of `split` on the worker pool:
// give_up() is true once the walk is stopped, and then the result is kCancelled.
template <class WalkPart>
errors::Result<void> RunParts(std::size_t count, const Split& split, const std::stop_token& stop,
                              const WalkPart& walk) {
  std::atomic<bool> stopped{false};
  const auto give_up = [&] {
    if (stopped.load(std::memory_order_relaxed)) return true;
    if (!stop.stop_requested()) return false;
    stopped.store(true, std::memory_order_relaxed);
    return true;
  };
  process::WorkerPool::Shared().Run(split.parts, [&](std::size_t part) {
    const std::size_t begin = part * split.size;
    walk(begin, std::min(count, begin + split.size), part, give_up);
  });
  if (stopped.load()) return errors::Errc::kCancelled;
  return {};
}

// Calls hit(i) for each i in [begin, end) where maybe(i) holds, in order, until hit gives
// true, and then gives true. `maybe` is a cheap test with no branch of its own: it is taken
// for sixteen entries at a time into a mask, so that a walk past entries that do not fit is
// not a branch an entry.
// A short range (a small directory, or the tail of a large one) goes entry by entry: there
// the mask costs more than the branches it saves, above all when the first entry matches.
template <class Maybe, class Hit>
bool Scan(std::size_t begin, std::size_t end, const Maybe& maybe, const Hit& hit) {
  constexpr std::size_t kBlock = 16;
  std::size_t i = begin;
  for (; end - begin >= kChunk && i + kBlock <= end; i += kBlock) {
    std::uint32_t mask = 0;
    for (std::size_t k = 0; k < kBlock; ++k) mask |= static_cast<std::uint32_t>(maybe(i + k)) << k;
    for (; mask != 0; mask &= mask - 1) {
      if (hit(i + static_cast<std::size_t>(std::countr_zero(mask)))) return true;
    }
  }
  for (; i < end; ++i) {
    if (maybe(i) && hit(i)) return true;
  }
  return false;
}

// The first i in [0, count) for which maybe(i) and test(i) hold, or count where none does.
// Ranges before a match found are walked to their end, so the first in directory order wins.
template <class Maybe, class Test>
errors::Result<std::size_t> FindFirst(std::size_t count, const std::stop_token& stop, const Maybe& maybe,
                                      const Test& test) {
  const Split split(count, kSplitComparing);
  if (split.parts == 1) {  // alone: the first match ends the walk, with nothing to share
    for (std::size_t chunk = 0; chunk < count; chunk += kChunk) {
      if (stop.stop_requested()) return errors::Errc::kCancelled;
      std::size_t first = count;
      const auto found = [&](std::size_t i) { return test(i) && (first = i, true); };
      if (Scan(chunk, std::min(count, chunk + kChunk), maybe, found)) return first;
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
      RunParts(count, split, stop, [&](std::size_t begin, std::size_t end, std::size_t, const auto& give_up) {
        for (std::size_t chunk = begin; chunk < end; chunk += kChunk) {
          // Past a match in an earlier range, nothing here can win.
          if (give_up() || first.load(std::memory_order_relaxed) < chunk) return;
          if (Scan(chunk, std::min(end, chunk + kChunk), maybe, found)) return;
        }
      });
  if (!ran) return ran.error();
  return first.load();
}

// The places i in [0, count), in order, for which maybe(i) and a test hold: `test_for_part()`
// makes the test of one part of the walk, on the thread that walks it.
template <class Maybe, class TestForPart>
errors::Result<std::vector<std::uint32_t>> FindAll(std::size_t count, const std::stop_token& stop, const Maybe& maybe,
                                                   const TestForPart& test_for_part) {
  // Gives false where the walk gave up.
  const auto walk = [&](std::size_t begin, std::size_t end, std::vector<std::uint32_t>& found, const auto& give_up) {
    const auto test = test_for_part();
    // Room for every entry at once: the pages of what is never written are never touched,
    // and a search that matches most entries does not copy its list again and again.
    found.reserve(end - begin);
    const auto keep = [&](std::size_t i) {
      if (test(i)) found.push_back(static_cast<std::uint32_t>(i));
      return false;
    };
    for (std::size_t chunk = begin; chunk < end; chunk += kChunk) {
      if (give_up()) return false;
      Scan(chunk, std::min(end, chunk + kChunk), maybe, keep);
    }
    return true;
  };
  const Split split(count, kSplitSearching);
  std::vector<std::uint32_t> found;
  if (split.parts == 1) {
    if (!walk(0, count, found, [&] { return stop.stop_requested(); })) return errors::Errc::kCancelled;
    return found;
  }
  std::vector<std::vector<std::uint32_t>> parts(split.parts);
  const auto ran =
      RunParts(count, split, stop, [&](std::size_t begin, std::size_t end, std::size_t part, const auto& give_up) {
        walk(begin, end, parts[part], give_up);
      });
  if (!ran) return ran.error();
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  found.reserve(total);
  for (auto& part : parts) {
    found.insert(found.end(), part.begin(), part.end());
    std::vector<std::uint32_t>().swap(part);
  }
  return found;
}

// An unanchored search that asks for no submatch: the engine's cheapest question.
bool Matched(const RE2& pattern, std::string_view name) {
  return pattern.Match(re2::StringPiece(name.data(), name.size()), 0, name.size(), RE2::UNANCHORED, nullptr, 0);
}

// Copies of one pattern for the threads of a walk, each compiled by the thread that first
// needs it: the engine takes a lock on its DFA cache at every match, and threads sharing one
// pattern spent more time waiting on each other there than matching. A copy costs a compile,
// about a microsecond an instruction, and a shared lock some tenth of that a name, so a walk
// over fewer than kNamesPerInstruction names per instruction of the program shares one
// pattern. A walk holds at most as many copies as it has threads; where a copy cannot be
// compiled, threads share.
constexpr std::size_t kNamesPerInstruction = 10;

class PatternCopies {
 public:
  PatternCopies(std::unique_ptr<const RE2> first, std::size_t names)
      : shared_(first.get()),
        copy_(names / kNamesPerInstruction / std::max(1, first->ProgramSize()) >=
              process::WorkerPool::Shared().Threads() - 1) {
    free_.push_back(first.get());
    owned_.push_back(std::move(first));
  }

  // A pattern this thread may use until the lease ends.
  class Lease {
   public:
    Lease(PatternCopies& copies, const RE2* pattern, bool own) : copies_(copies), pattern_(pattern), own_(own) {}
    ~Lease() {
      if (!own_) return;
      const std::lock_guard lock(copies_.mutex_);
      copies_.free_.push_back(pattern_);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    const RE2& operator*() const { return *pattern_; }

   private:
    PatternCopies& copies_;
    const RE2* pattern_;
    bool own_;
  };

  Lease Take() {
    {
      const std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        const RE2* const pattern = free_.back();
        free_.pop_back();
        return {*this, pattern, true};
      }
    }
    if (!copy_) return {*this, shared_, false};
    auto copy = std::make_unique<const RE2>(shared_->pattern(), shared_->options());
    if (!copy->ok()) return {*this, shared_, false};
    const std::lock_guard lock(mutex_);
    owned_.push_back(std::move(copy));
    return {*this, owned_.back().get(), true};
  }

 private:
  const RE2* shared_;
  const bool copy_;
  std::mutex mutex_;
  std::vector<const RE2*> free_;
  std::vector<std::unique_ptr<const RE2>> owned_;
};

// What a walk can tell about a name before it asks the engine: its length, and for a term
// anchored at the start the bytes every match begins with.
struct Prefilter {
  std::size_t shortest = 0;
  std::string prefix;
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
  longest = std::max(longest, static_cast<std::uint32_t>(text.size()));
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
    const RE2& compiled = **pattern;
    return FindAll(
        Size(), stop, [](std::size_t) { return true; },
        [&] { return [&](std::size_t i) { return Matched(compiled, names_.Text(i)); }; });
  }
  const Prefilter filter = PrefilterFor(term, **pattern);
  if (filter.shortest > names_.longest) return std::vector<std::uint32_t>();
  PatternCopies copies(RoomyPattern(std::move(*pattern)), Size());
  // Each name's length and first byte, before its bytes are compared; a name of no bytes
  // reads the terminating zero of the run.
  const std::size_t least = std::max(filter.shortest, filter.prefix.size());
  const bool has_first = !filter.prefix.empty();
  const char first = has_first ? filter.prefix.front() : '\0';
  const auto maybe = [this, least, has_first, first](std::size_t i) {
    const std::uint32_t start = names_.starts[i];
    // Both tests without a branch between them: most names fail the first.
    const int long_enough = names_.starts[i + 1] - start >= least;
    const int first_fits = static_cast<int>(!has_first) | static_cast<int>(names_.bytes[start] == first);
    return (long_enough & first_fits) != 0;
  };
  return FindAll(Size(), stop, maybe, [&] {
    return [&, lease = copies.Take()](std::size_t i) {
      const std::string_view name = names_.Text(i);
      return name.starts_with(filter.prefix) && Matched(*lease, name);
    };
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
