#include "work/pool.h"
#include "support/eventually.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qel::work {
namespace {

using qel::testing::Eventually;
using qel::testing::Latch;

using namespace std::chrono_literals;

PoolOptions Sized(std::size_t threads, std::size_t queued = 0,
                  std::chrono::milliseconds idle = 30s) {
  return PoolOptions{"test", threads, queued, idle};
}

TEST(PoolTest, RunsEveryTaskWithAtMostItsThreadsAndEndsThemWhenQuiet) {
  Pool pool(Sized(4, 0, 100ms));
  EXPECT_EQ(pool.threads(), 0u);
  Latch gate;
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pool.TryPost([&] {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      gate.Wait();
      --running;
      ++done;
    }));
  }
  EXPECT_TRUE(Eventually([&] { return running.load() == 4; }));
  EXPECT_EQ(pool.threads(), 4u);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return done.load() == 10; }));
  EXPECT_EQ(most.load(), 4);
  EXPECT_TRUE(Eventually([&] { return pool.threads() == 0; }));
  // New work starts threads again.
  std::atomic<bool> ran{false};
  pool.Post([&] { ran = true; });
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

// Past its bound the queue refuses new work at once, never waiting; work
// already admitted still queues, and everything queued runs in order.
TEST(PoolTest, AFullQueueRefusesNewWorkAndStillTakesAdmittedWork) {
  Pool pool(Sized(1, 2));
  Latch gate;
  std::mutex mutex;
  std::vector<int> order;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mutex);
      order.push_back(n);
    };
  };
  std::atomic<bool> started{false};
  ASSERT_TRUE(pool.TryPost([&] {
    started = true;
    gate.Wait();
  }));
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  EXPECT_TRUE(pool.TryPost(record(1)));
  EXPECT_TRUE(pool.TryPost(record(2)));
  bool refused_ran = false;
  EXPECT_FALSE(pool.TryPost([&] { refused_ran = true; }));
  pool.Post(record(3));
  EXPECT_EQ(pool.queued(), 3u);
  EXPECT_FALSE(pool.TryPost(record(4)));
  gate.Open();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mutex);
    return order.size() == 3;
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(refused_ran);
  // Room again once the queue drained.
  std::atomic<bool> ran{false};
  EXPECT_TRUE(pool.TryPost([&] { ran = true; }));
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

TEST(PoolTest, NamesItsThreadsWithinTheKernelsLimit) {
  for (const std::string& name : {std::string("qel-io"), std::string("a-very-long-pool-name")}) {
    Pool pool(PoolOptions{name, 1, 0, 30s});
    std::mutex mutex;
    std::string seen;
    std::atomic<bool> done{false};
    pool.Post([&] {
      char buffer[32] = {};
      pthread_getname_np(pthread_self(), buffer, sizeof buffer);
      std::lock_guard lock(mutex);
      seen = buffer;
      done = true;
    });
    ASSERT_TRUE(Eventually([&] { return done.load(); }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (name + "-1").substr(0, 15));
  }
}

// Whole jobs running on the pool's only threads, each waiting for bands of
// its own on the same pool: the waiting job runs its bands itself.
TEST(PoolTest, JobsOnEveryThreadWaitingForTheirOwnBandsAllFinish) {
  Pool pool(Sized(2));
  constexpr int kJobs = 6;
  std::atomic<int> finished{0};
  std::vector<std::vector<std::atomic<int>>> runs(kJobs);
  for (auto& r : runs) r = std::vector<std::atomic<int>>(16);
  for (int j = 0; j < kJobs; ++j) {
    pool.Post([&, j] {
      pool.ParallelFor(runs[j].size(), [&](std::size_t i) {
        std::atomic<int> inner{0};
        pool.ParallelFor(3, [&](std::size_t) { ++inner; });
        runs[j][i] += inner == 3 ? 1 : 100;
      });
      ++finished;
    });
  }
  ASSERT_TRUE(Eventually([&] { return finished.load() == kJobs; }));
  for (const auto& r : runs)
    for (const auto& count : r) EXPECT_EQ(count, 1);
}

TEST(PoolTest, RunsEveryIndexOnceFromManyCallersAndNestedCalls) {
  Pool pool(Sized(2));
  std::vector<std::thread> callers;
  std::vector<std::vector<std::atomic<int>>> runs(4);
  for (auto& r : runs) r = std::vector<std::atomic<int>>(50);
  for (auto& r : runs) {
    callers.emplace_back([&pool, &r] {
      // Each index runs an inner loop of its own: with every thread busy
      // the callers still finish, doing their own tasks.
      pool.ParallelFor(r.size(), [&](std::size_t i) {
        std::atomic<int> inner{0};
        pool.ParallelFor(3, [&](std::size_t) { ++inner; });
        r[i] += inner == 3 ? 1 : 100;
      });
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& r : runs)
    for (const auto& count : r) EXPECT_EQ(count, 1);
}

TEST(PoolTest, RethrowsTheFirstFailureOnceEveryTaskHasEnded) {
  Pool pool(Sized(3));
  std::atomic<int> finished{0};
  EXPECT_THROW(pool.ParallelFor(20,
                                [&](std::size_t i) {
                                  if (i % 7 == 3) throw std::runtime_error("band failed");
                                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                  ++finished;
                                }),
               std::runtime_error);
  EXPECT_EQ(finished, 17);

  TaskGroup group(pool);
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) group.Run([&] { ++ran; });
  group.Wait();
  EXPECT_EQ(ran, 10);
  group.Run([] { throw std::runtime_error("late"); });
  EXPECT_THROW(group.Wait(), std::runtime_error);
  group.Wait();  // the failure was reported once

  // A task that throws on its own does not end its thread.
  std::atomic<bool> after{false};
  pool.Post([] { throw std::runtime_error("lost"); });
  pool.Post([&] { after = true; });
  EXPECT_TRUE(Eventually([&] { return after.load(); }));
}

// The destructor waits for what runs and drops what waits.
TEST(PoolTest, DestructionWaitsForRunningTasksAndDropsQueuedOnes) {
  std::atomic<bool> finished{false}, queued_ran{false}, started{false};
  auto holder = std::make_shared<int>(0);
  {
    Pool pool(Sized(1));
    pool.Post([&] {
      started = true;
      std::this_thread::sleep_for(20ms);  // still running when the pool goes
      finished = true;
    });
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
    pool.Post([&, holder] { queued_ran = true; });
  }
  EXPECT_TRUE(finished);
  EXPECT_FALSE(queued_ran);
  EXPECT_EQ(holder.use_count(), 1);  // what the dropped task held is gone
}

}  // namespace
}  // namespace qel::work
