/*
 * Checks the life of a pool's threads by posting more blocking tasks than it may have threads,
 * then releasing them and waiting for the threads to go. The tasks share counters and a release
 * flag with the test, which polls through Eventually because the pool works at its own pace.
 */
#include "http/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qel::http {
namespace {

using namespace std::chrono_literals;

// Polls `done` until it holds or two seconds pass.
template <typename Done>
bool Eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(WorkPoolTest, RunsEveryTaskWithAtMostItsBoundOfThreadsAndNoneWhenQuiet) {
  WorkPool pool(4, 100ms);
  // Threads start on demand, not with the pool.
  EXPECT_EQ(pool.threads(), 0u);
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < 10; ++i) {
    pool.Post([&] {
      const int now = ++running;
      int seen = most.load();
      // Raises the maximum without losing a concurrent update: a failed exchange reloads `seen`,
      // and the loop ends once the stored value is at least `now`.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::unique_lock<std::mutex> lock(mutex);
      // Holding the tasks here keeps four threads busy and the other six tasks queued.
      cv.wait(lock, [&] { return release; });
      --running;
      ++done;
    });
  }
  // Tasks beyond the bound wait in order for a thread.
  EXPECT_TRUE(Eventually([&] { return running.load() == 4; }));
  EXPECT_EQ(pool.threads(), 4u);
  {
    std::lock_guard<std::mutex> guard(mutex);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(Eventually([&] { return done.load() == 10; }));
  // Read after all ten tasks ran, so it covers the queued ones too.
  EXPECT_EQ(most.load(), 4);
  // Idle threads end.
  EXPECT_TRUE(Eventually([&] { return pool.threads() == 0; }));
  // And new work starts them again.
  std::atomic<bool> ran{false};
  pool.Post([&] { ran = true; });
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

}  // namespace
}  // namespace qel::http
