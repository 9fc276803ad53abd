/*
 * Decides how a directory walk is cut for the worker pool, counting large walks under way in the
 * process, so that a walk splits only while fewer large walks run than the pool has threads.
 */
#include "internal/models/walk.hpp"

namespace models::walk {
namespace {

// Walks of a large directory under way in the process.
std::atomic<unsigned> large_walks{0};

}  // namespace

Split::Split(std::size_t count, std::size_t split_from, std::size_t chunk, std::size_t threads)
    : size(count), counted_(count >= split_from) {
  if (!counted_) return;
  const unsigned running = large_walks.fetch_add(1) + 1;
  const auto& pool = process::WorkerPool::Shared();
  if (running >= pool.Threads() || threads <= 1) return;
  const std::size_t helpers = std::min(
      {static_cast<std::size_t>(pool.Idle()), static_cast<std::size_t>(pool.Threads() - running), threads - 1});
  // E.g. 100,000 entries, chunk 4096, three helpers: min(16, 25) gives 16 parts of 6250 entries.
  const std::size_t wanted = std::min<std::size_t>((helpers + 1) * kPartsPerThread, (count + chunk - 1) / chunk);
  if (wanted <= 1) return;
  size = (count + wanted - 1) / wanted;
  // Recounted because rounding size up can leave fewer parts: 9 entries wanted in 4 give parts of
  // 3, so 3 parts.
  parts = (count + size - 1) / size;
}

Split::~Split() {
  if (counted_) large_walks.fetch_sub(1);
}

}  // namespace models::walk
