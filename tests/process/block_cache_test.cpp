/*
 * Tests a cache that files freed blocks into size classes and hands them back on request. Each
 * test keeps blocks with Keep (size known) or KeepUsable (room reported by malloc_usable_size),
 * then checks Take, Flush or Close. It checks which sizes share a class, the per-class limit and
 * last-in-first-out order, and the refusal of sizes above kLargestSize. It also checks that Flush
 * and Close release each block once, and that a closed cache refuses new blocks. Blocks come from
 * malloc of AllocationSize, so their usable room matches what the cache itself would request.
 */
#include "internal/process/block_cache.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <set>
#include <vector>

namespace {

using process::BlockCache;

// Every block still kept goes back to free() when a test ends.
struct Cache : BlockCache {
  ~Cache() {
    Close([](void* block) { std::free(block); });
  }
};

// Asks malloc for AllocationSize(size) bytes rather than size, so that the room malloc_usable_size
// reports for the block is what the cache expects for a block of that size.
void* Block(std::size_t size) { return std::malloc(BlockCache::AllocationSize(size)); }

// The boundaries these cases show fall after 16, 32, 1008 and 1024. Sizes 0 and 1 share the class
// of 16, 17 shares the class of 32, and 1009 shares the class of 1024.
TEST(BlockCache, GivesAKeptBlockOnlyToASizeOfItsClass) {
  const struct {
    std::size_t kept, asked;
    bool same_class;
  } cases[] = {
      {0, 16, true},   {1, 16, true},      {16, 1, true},       {16, 17, false},     {17, 32, true},
      {32, 33, false}, {1009, 1024, true}, {1008, 1009, false}, {1024, 1025, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "kept for " << c.kept << ", asked for " << c.asked);
    Cache cache;
    void* const block = Block(c.kept);
    ASSERT_TRUE(cache.Keep(block, c.kept));
    void* const taken = cache.Take(c.asked);
    EXPECT_EQ(taken, c.same_class ? block : nullptr);
    // A miss leaves the block kept, so asking for its own size must still find it. Either way the
    // cache no longer holds it when it is freed below, so the destructor's Close has nothing to
    // free twice.
    if (taken == nullptr) {
      EXPECT_EQ(cache.Take(c.kept), block);
    }
    std::free(block);
  }
}

TEST(BlockCache, KeepsABoundedNumberOfSmallBlocksAndGivesThemBackLastFirst) {
  Cache cache;
  // Keep refuses sizes above kLargestSize and leaves the block with the caller, which frees it.
  for (const std::size_t size : {BlockCache::kLargestSize + 1, 2 * BlockCache::kLargestSize}) {
    void* const large = std::malloc(BlockCache::AllocationSize(size));
    EXPECT_FALSE(cache.Keep(large, size));
    std::free(large);
  }
  // Filed by room alone, a block this large is refused as well.
  void* const large = std::malloc(2 * BlockCache::kLargestSize);
  EXPECT_FALSE(cache.KeepUsable(large, malloc_usable_size(large)));
  std::free(large);

  std::vector<void*> blocks;
  // Allocates one block more than a class may hold.
  for (std::size_t i = 0; i <= BlockCache::kKeptPerClass; ++i) blocks.push_back(Block(100));
  for (std::size_t i = 0; i < BlockCache::kKeptPerClass; ++i) ASSERT_TRUE(cache.Keep(blocks[i], 100));
  // The refused block stays the caller's, hence the free just after.
  EXPECT_FALSE(cache.Keep(blocks.back(), 100)) << "the class is full";
  std::free(blocks.back());
  EXPECT_EQ(cache.Kept(100), BlockCache::kKeptPerClass);
  // The blocks come back in reverse order of keeping. Asking for 97 finds them, so 97 and 100
  // share a class.
  for (std::size_t i = BlockCache::kKeptPerClass; i-- > 0;) EXPECT_EQ(cache.Take(97), blocks[i]);
  // Once every kept block has been taken, the class is empty.
  EXPECT_EQ(cache.Take(100), nullptr);
  for (std::size_t i = 0; i < BlockCache::kKeptPerClass; ++i) std::free(blocks[i]);
}

// A block freed without its size is filed by the room malloc reports: into a class none of
// whose sizes it is too small for, and for the blocks the cache asks malloc for, into the
// very class it was allocated for.
TEST(BlockCache, FilesABlockOfUnknownSizeByItsRoom) {
  std::vector<void*> blocks;
  for (std::size_t size = 0; size <= BlockCache::kLargestSize; ++size) blocks.push_back(Block(size));
  for (std::size_t size = 0; size <= BlockCache::kLargestSize; ++size) {
    SCOPED_TRACE(size);
    Cache cache;
    void* const block = blocks[size];
    // Each size gets a fresh cache, so Take can only succeed if the class chosen from the reported
    // room is the one that size asks from.
    ASSERT_TRUE(cache.KeepUsable(block, malloc_usable_size(block)));
    EXPECT_EQ(cache.Take(size), block);
  }
  for (void* block : blocks) std::free(block);
}

TEST(BlockCache, FlushingOrClosingReleasesEveryBlockOnceAndOnlyClosingKeepsNoneAfter) {
  // This is a plain BlockCache, not the freeing wrapper, because the test frees every released
  // block itself.
  BlockCache cache;
  // Keeps four distinct blocks, two of them of size 8 in one class. They are returned as a
  // multiset, so a block released twice makes the comparison with released fail.
  const auto fill = [&cache] {
    std::set<void*> kept;
    for (const std::size_t size : {8, 8, 200, 1024}) {
      void* const block = Block(size);
      EXPECT_TRUE(cache.Keep(block, size));
      kept.insert(block);
    }
    return std::multiset<void*>(kept.begin(), kept.end());
  };
  // Flushes first, then closes the same cache. After each, nothing is left to take.
  for (const bool close : {false, true}) {
    const std::multiset<void*> kept = fill();
    std::multiset<void*> released;
    const auto release = [&](void* block) { released.insert(block); };
    close ? cache.Close(release) : cache.Flush(release);
    EXPECT_EQ(released, kept);
    for (void* block : kept) std::free(block);
    EXPECT_EQ(cache.Take(8), nullptr);
  }

  // After Close, both Keep and KeepUsable refuse, so the caller still owns the block and frees it.
  void* const late = Block(8);
  EXPECT_FALSE(cache.Keep(late, 8));
  EXPECT_FALSE(cache.KeepUsable(late, malloc_usable_size(late)));
  EXPECT_EQ(cache.Take(8), nullptr);
  std::free(late);
}

}  // namespace
