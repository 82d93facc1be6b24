#include "mem/heap.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qel::mem {
namespace {

using qel::testing::Eventually;

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(HeapTest, ArenasGrowSlowlyWithTheCores) {
  EXPECT_EQ(ArenasFor(1), 2);
  EXPECT_EQ(ArenasFor(15), 2);
  EXPECT_EQ(ArenasFor(16), 3);
  EXPECT_EQ(ArenasFor(64), 9);
}

// The trimmer trims once after each busy stretch, once the process is idle,
// and never while it is busy or idle since the last trim. The process's CPU
// time is played by the test.
TEST(HeapTest, TrimsOnceAfterEachBurstWhenIdle) {
  std::atomic<std::int64_t> cpu_us{0};
  std::atomic<bool> busy{false};
  std::atomic<int> trims{0};
  std::atomic<int> polls{0};
  IdleTrimmer::Options options;
  options.poll = milliseconds(2);
  options.busy = milliseconds(10);
  options.cpu_time = [&] {
    polls.fetch_add(1);
    // Busy: a whole core used between polls.
    if (busy.load()) cpu_us.fetch_add(2000);
    return microseconds(cpu_us.load());
  };
  options.trim = [&] { trims.fetch_add(1); };
  IdleTrimmer trimmer(options);

  // Idle from the start: nothing was freed, nothing to trim.
  int seen = polls.load();
  ASSERT_TRUE(Eventually([&] { return polls.load() > seen + 20; }));
  EXPECT_EQ(trims.load(), 0);

  busy.store(true);
  seen = polls.load();
  ASSERT_TRUE(Eventually([&] { return polls.load() > seen + 20; }));
  EXPECT_EQ(trims.load(), 0) << "trimmed while busy";
  busy.store(false);
  ASSERT_TRUE(Eventually([&] { return trims.load() == 1; }));
  seen = polls.load();
  ASSERT_TRUE(Eventually([&] { return polls.load() > seen + 20; }));
  EXPECT_EQ(trims.load(), 1) << "trimmed again without a burst";
  EXPECT_EQ(trimmer.trims(), 1u);

  busy.store(true);
  seen = polls.load();
  ASSERT_TRUE(Eventually([&] { return polls.load() > seen + 20; }));
  busy.store(false);
  ASSERT_TRUE(Eventually([&] { return trims.load() == 2; }));
}

}  // namespace
}  // namespace qel::mem
