/*
 * Checks that WorkerPool and TaskGroup run each task exactly once, even with nested calls from
 * several threads, and hand a task's exception to the waiting caller.
 */
#include "work/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qel::work {
namespace {

TEST(WorkerPoolTest, RunsEveryIndexOnceFromManyCallersAndNestedCalls) {
  WorkerPool pool(2);
  std::vector<std::thread> callers;
  std::vector<std::vector<std::atomic<int>>> runs(4);
  // Atomics cannot be copied or moved, so each vector is built at full size and its buffer moved
  // in.
  for (auto& r : runs) r = std::vector<std::atomic<int>>(50);
  for (auto& r : runs) {
    callers.emplace_back([&pool, &r] {
      // Each index runs an inner loop of its own: with every worker busy
      // the callers still finish, doing their own tasks.
      pool.ParallelFor(r.size(), [&](std::size_t i) {
        std::atomic<int> inner{0};
        pool.ParallelFor(3, [&](std::size_t) { ++inner; });
        // A wrong inner count adds 100, so it fails the final check for 1 just as a skipped (0) or
        // repeated (2) index does.
        r[i] += inner == 3 ? 1 : 100;
      });
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& r : runs)
    for (const auto& count : r) EXPECT_EQ(count, 1);
}

TEST(WorkerPoolTest, RethrowsTheFirstFailureOnceEveryTaskHasEnded) {
  WorkerPool pool(3);
  std::atomic<int> finished{0};
  EXPECT_THROW(pool.ParallelFor(20,
                                [&](std::size_t i) {
                                  if (i % 7 == 3) throw std::runtime_error("band failed");
                                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                  ++finished;
                                }),
               std::runtime_error);
  // Indices 3, 10 and 17 throw, so 17 of 20 finish: a failure must not cancel the rest.
  EXPECT_EQ(finished, 17);

  // Reuses the pool that has just seen failures.
  TaskGroup group(pool);
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) group.Run([&] { ++ran; });
  group.Wait();
  EXPECT_EQ(ran, 10);
  group.Run([] { throw std::runtime_error("late"); });
  EXPECT_THROW(group.Wait(), std::runtime_error);
  group.Wait();  // the failure was reported once
}

}  // namespace
}  // namespace qel::work
