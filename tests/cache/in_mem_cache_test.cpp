#include "cache/impl/in_mem_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qel::cache {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// A clock that moves only when the test says so.
struct ManualClock {
  std::atomic<TimePoint::rep> ticks{1'000'000'000};
  TimePoint now() const { return TimePoint(TimePoint::duration(ticks.load())); }
  void advance(std::chrono::nanoseconds d) { ticks += d.count(); }
};

TEST(InMemCache, EntryLivesUpToAndIncludingItsExpirationInstant) {
  ManualClock clock;
  inMemCache cache([&] { return clock.now(); });
  ASSERT_TRUE(cache.Set("a/b.png", "https://x", 1h).ok());

  clock.advance(1h);
  auto at_instant = cache.Get("a/b.png");
  ASSERT_TRUE(at_instant.ok());
  EXPECT_EQ(*at_instant, "https://x");

  clock.advance(1ns);
  auto after = cache.Get("a/b.png");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message, "no value for given key");
}

TEST(InMemCache, SetReplacesValueAndRestartsExpiration) {
  ManualClock clock;
  inMemCache cache([&] { return clock.now(); });
  ASSERT_TRUE(cache.Set("k", "old", 10s).ok());
  clock.advance(8s);
  ASSERT_TRUE(cache.Set("k", "new", 10s).ok());
  clock.advance(8s);  // 16 s after the first Set, 8 s after the second
  auto got = cache.Get("k");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "new");
}

TEST(InMemCache, ZeroAndNegativeSpans) {
  ManualClock clock;
  inMemCache cache([&] { return clock.now(); });
  ASSERT_TRUE(cache.Set("zero", "z", 0ns).ok());
  ASSERT_TRUE(cache.Set("negative", "n", -1s).ok());
  EXPECT_TRUE(cache.Get("zero").ok());  // valid at the reading of its own Set
  EXPECT_FALSE(cache.Get("negative").ok());
  clock.advance(1ns);
  EXPECT_FALSE(cache.Get("zero").ok());
}

TEST(InMemCache, EmptyValuesAndByteExactKeys) {
  inMemCache cache;
  ASSERT_TRUE(cache.Set("a/b", "", 1h).ok());
  auto empty = cache.Get("a/b");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  EXPECT_FALSE(cache.Get("a//b").ok());
  EXPECT_FALSE(cache.Get("A/b").ok());
  EXPECT_FALSE(cache.Get("never").ok());
  std::string binary_key("k\0ey", 4);
  ASSERT_TRUE(cache.Set(binary_key, "v", 1h).ok());
  EXPECT_FALSE(cache.Get("k").ok());
  EXPECT_TRUE(cache.Get(binary_key).ok());
}

// Readers racing writers on the same keys see whole values only, and expired
// entries being deleted concurrently never break the map.
TEST(InMemCache, ConcurrentGetAndSetSeeWholeEntries) {
  inMemCache cache;
  constexpr int kKeys = 8;
  constexpr int kRounds = 20000;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string key = "key" + std::to_string(i % kKeys);
        // Each value repeats one letter; a mixed value would be a torn read.
        std::string value(64 + (i % 32), static_cast<char>('a' + t));
        auto span = (i % 5 == 0) ? std::chrono::nanoseconds(-1) : std::chrono::nanoseconds(1h);
        (void)cache.Set(key, value, span);
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto got = cache.Get("key" + std::to_string(i % kKeys));
        if (!got.ok()) continue;
        const std::string& v = *got;
        if (v.size() < 64 || v.find_first_not_of(v[0]) != std::string::npos) torn = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(torn.load());
}

TEST(CacheFactory, BuildsInMemoryCacheWithoutRedisFlag) {
  for (const char* profile : {"", "legacy", "legacy,s3", "REDIS"}) {
    auto cache = NewManager(profile);
    ASSERT_NE(cache, nullptr);
    EXPECT_NE(dynamic_cast<inMemCache*>(cache.get()), nullptr) << profile;
  }
}

}  // namespace
}  // namespace qel::cache
