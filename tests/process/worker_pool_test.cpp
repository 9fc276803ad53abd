/*
 * Tests a pool that runs a job split into numbered parts. The tests check that each part runs
 * exactly once for zero, one or three workers and for the shared pool. They also check that a Run
 * started from inside a part finishes, and that callers on several threads can share one pool.
 * Finally, they check that an exception from a part reaches the caller only after every part has
 * run, and that the pool still works afterwards.
 */
#include "internal/process/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace process {
namespace {

void ExpectEachPartOnce(WorkerPool& pool, std::size_t parts) {
  // Atomic counters, because parts may run on different threads. A count of exactly 1 catches both
  // skipped and repeated parts.
  std::vector<std::atomic<int>> runs(parts);
  pool.Run(parts, [&](std::size_t part) { ++runs[part]; });
  for (std::size_t i = 0; i < parts; ++i) EXPECT_EQ(runs[i].load(), 1) << "part " << i << " of " << parts;
}

TEST(WorkerPool, RunsEveryPartOnceWithOrWithoutThreads) {
  for (const unsigned workers : {0u, 1u, 3u}) {
    WorkerPool pool(workers);
    // The bound allows one thread more than the workers asked for.
    EXPECT_LE(pool.Threads(), workers + 1);
    // Zero parts is included, so Run with nothing to do must return.
    for (const std::size_t parts : {0, 1, 2, 7, 100}) ExpectEachPartOnce(pool, parts);
  }
  ExpectEachPartOnce(WorkerPool::Shared(), 33);
}

TEST(WorkerPool, AJobStartedInsideAPartFinishes) {
  WorkerPool pool(2);
  std::atomic<int> inner{0};
  // Every thread of the pool is inside an outer part when the inner jobs start.
  pool.Run(3, [&](std::size_t) { pool.Run(4, [&](std::size_t) { ++inner; }); });
  // Three outer parts, each running four inner parts, give 12.
  EXPECT_EQ(inner.load(), 12);
}

TEST(WorkerPool, CallersOnManyThreadsShareThePool) {
  WorkerPool pool(3);
  std::atomic<int> total{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      for (int round = 0; round < 50; ++round) pool.Run(5, [&](std::size_t) { ++total; });
    });
  }
  for (auto& caller : callers) caller.join();
  // Four callers, fifty rounds each, five parts a round: 1000 runs in all.
  EXPECT_EQ(total.load(), 4 * 50 * 5);
}

TEST(WorkerPool, WhatAPartThrowsReachesTheCallerAfterEveryPart) {
  WorkerPool pool(2);
  std::atomic<int> finished{0};
  EXPECT_THROW(pool.Run(6,
                        [&](std::size_t part) {
                          ++finished;
                          if (part == 2) throw std::runtime_error("part 2");
                        }),
               std::runtime_error);
  // All six parts ran even though part 2 threw, so the throw does not stop the other parts.
  EXPECT_EQ(finished.load(), 6);
  ExpectEachPartOnce(pool, 5);  // and the pool goes on working
}

}  // namespace
}  // namespace process
