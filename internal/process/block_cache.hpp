#pragma once

#include <cstddef>
#include <cstdint>

namespace process {

// Small freed blocks kept for the next allocation of their size class on the same thread.
// Compiling a search term builds and frees some fifty small objects per request; glibc's
// own per-thread cache holds seven blocks of a size, so most of them went through its
// general free path and back. The cache holds at most kKeptPerClass blocks of each class,
// so what it keeps from the system is bounded (about 2 MiB per thread at the very most).
//
// A block's class is its size rounded up to kGranule bytes. Blocks come from malloc with
// exactly that rounded size (AllocationSize), so any block of class c has room for c's
// largest size, whichever thread allocated it. One object per thread; not thread-safe.
class BlockCache {
 public:
  static constexpr std::size_t kGranule = 16;
  static constexpr std::size_t kLargestSize = 1024;
  static constexpr std::size_t kClasses = kLargestSize / kGranule;
  static constexpr std::uint16_t kKeptPerClass = 64;

  BlockCache() = default;
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // What to ask malloc for when `size` bytes are wanted and no block is kept.
  static constexpr std::size_t AllocationSize(std::size_t size) noexcept {
    return size <= kLargestSize ? (Class(size) + 1) * kGranule : size;
  }

  // A kept block with room for `size` bytes, or null.
  void* Take(std::size_t size) noexcept {
    if (size > kLargestSize) return nullptr;
    const std::size_t c = Class(size);
    Node* const node = heads_[c];
    if (node == nullptr) return nullptr;
    heads_[c] = node->next;
    --counts_[c];
    return node;
  }

  // Keeps `block`, which was allocated for `size` bytes; false when it is not kept (too
  // large, its class full, or the cache closed) and has to go back to free().
  bool Keep(void* block, std::size_t size) noexcept {
    if (size > kLargestSize || closed_) return false;
    return Push(block, Class(size));
  }

  // The same for a block whose requested size is not known: `usable` is the room malloc
  // reports for it (malloc_usable_size), which is at least its class's largest size.
  bool KeepUsable(void* block, std::size_t usable) noexcept {
    if (usable < kGranule || closed_) return false;
    const std::size_t c = usable / kGranule - 1;
    return c < kClasses && Push(block, c);
  }

  // Hands every kept block to `release` (free), and keeps none from now on: a thread's
  // cache is closed when the thread ends, and blocks freed after that go straight back.
  template <class Release>
  void Close(Release release) noexcept {
    closed_ = true;
    Flush(release);
  }

  // Hands every kept block to `release`, and goes on keeping: for a thread that has gone
  // quiet, whose kept blocks would hold their pages (ReturnFreeMemory).
  template <class Release>
  void Flush(Release release) noexcept {
    for (std::size_t c = 0; c < kClasses; ++c) {
      while (Node* const node = heads_[c]) {
        heads_[c] = node->next;
        release(node);
      }
      counts_[c] = 0;
    }
  }

  std::size_t Kept(std::size_t size) const noexcept { return size > kLargestSize ? 0 : counts_[Class(size)]; }

 private:
  struct Node {
    Node* next;
  };

  // Sizes 0..16 are class 0, 17..32 class 1, and so on.
  static constexpr std::size_t Class(std::size_t size) noexcept { return size == 0 ? 0 : (size - 1) / kGranule; }

  bool Push(void* block, std::size_t c) noexcept {
    if (counts_[c] == kKeptPerClass) return false;
    Node* const node = static_cast<Node*>(block);
    node->next = heads_[c];
    heads_[c] = node;
    ++counts_[c];
    return true;
  }

  Node* heads_[kClasses] = {};
  std::uint16_t counts_[kClasses] = {};
  bool closed_ = false;
};

}  // namespace process
