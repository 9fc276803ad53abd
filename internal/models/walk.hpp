#pragma once

// How the directory's walks go over many entries: cut into parts for the worker pool, each part
// in chunks between two looks at the stop token, and within a chunk a cheap test of each entry
// before the walk's own. Shared by the lookups (user.cpp) and the search (name_search.cpp).

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stop_token>

#include "internal/errors/errors.hpp"
#include "internal/process/worker_pool.hpp"

namespace models::walk {

// Entries walked between two looks at the stop token; the least a part of a split walk takes.
inline constexpr std::size_t kChunk = 4096;
// Parts of a split walk per thread that can take one: parts of equal size finish at
// different times on a busy machine, and a thread that is done early takes another.
inline constexpr std::size_t kPartsPerThread = 4;

// How a walk of `count` entries is cut: `parts` ranges of `size` entries, the last shorter, each
// of at least `chunk` entries, for at most `threads` threads. A walk from `split_from` entries on
// is counted while its Split
// lasts, and is cut for the pool's idle threads only while fewer such walks run than the pool
// has threads: with every CPU at work on other walks (many clients), a walk is quickest alone,
// and the pool's threads, idle while the event loops walk, would only take CPU from them.
class Split {
 public:
  Split(std::size_t count, std::size_t split_from, std::size_t chunk = kChunk,
        std::size_t threads = std::numeric_limits<std::size_t>::max());
  ~Split();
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

}  // namespace models::walk
