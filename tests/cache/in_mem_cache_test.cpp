#include "cache/impl/in_mem_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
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

// Sanitizers keep freed memory in quarantine: resident size says nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasuresResidentSize = false;
#else
constexpr bool kMeasuresResidentSize = true;
#endif

long RssKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

std::string RandomPath(std::mt19937_64& rng) {
  std::string path = "p/";
  for (int i = 0; i < 24; ++i) path.push_back("0123456789abcdef"[rng() % 16]);
  return path;
}

// What a presign stores: a URL of a few hundred bytes per path.
std::string UrlFor(const std::string& path) {
  return "https://bucket.s3.example/" + path + "?X-Amz-Signature=" + std::string(360, 'f');
}

// Many distinct paths under a small bound: memory stays near the bound, the
// newest entries and the ones read all along still hit, and the oldest that
// nobody read are gone.
TEST(InMemCache, StaysWithinItsBoundAndKeepsRecentlyUsedEntries) {
  constexpr size_t kBound = size_t{4} << 20;
  constexpr int kPaths = 200'000;
  const long rss_before = RssKib();
  inMemCache cache(nullptr, kBound);
  std::mt19937_64 rng(1);
  std::vector<std::string> hot;
  for (int i = 0; i < 32; ++i) hot.push_back("hot/" + std::to_string(i));
  for (const auto& key : hot) ASSERT_TRUE(cache.Set(key, UrlFor(key), 1h).ok());
  std::vector<std::string> recent;
  std::string first_cold;
  for (int i = 0; i < kPaths; ++i) {
    std::string path = RandomPath(rng);
    if (i == 0) first_cold = path;
    ASSERT_TRUE(cache.Set(path, UrlFor(path), 1h).ok());
    if (i >= kPaths - 500) recent.push_back(path);
    if (i % 64 != 0) continue;
    for (const auto& key : hot) {
      ASSERT_TRUE(cache.Get(key).ok()) << key << " after " << i;
    }
  }
  EXPECT_LE(cache.ChargedBytes(), kBound);
  // 200,000 entries of about 560 bytes would take over 100 MiB unbounded.
  if (kMeasuresResidentSize) {
    EXPECT_LT(RssKib() - rss_before, 24 * 1024);
  }
  for (const auto& path : recent) {
    auto got = cache.Get(path);
    ASSERT_TRUE(got.ok()) << path;
    EXPECT_EQ(*got, UrlFor(path));
  }
  EXPECT_FALSE(cache.Get(first_cold).ok());
}

// Expired entries are dropped by later Sets without waiting for a Get or for
// the bound to be reached; a value too large for the cache is not kept and
// pushes nothing out.
TEST(InMemCache, SetsDropExpiredEntriesAndDeclineOversizedValues) {
  ManualClock clock;
  inMemCache cache([&] { return clock.now(); }, size_t{1} << 20);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(cache.Set("old/" + std::to_string(i), "v", 1s).ok());
  clock.advance(2s);
  size_t fresh_charge = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string key = "new/" + std::to_string(i);
    ASSERT_TRUE(cache.Set(key, "value", 1h).ok());
    fresh_charge += key.size() + 5 + inMemCache::kEntryOverhead;
  }
  EXPECT_EQ(cache.ChargedBytes(), fresh_charge);

  ASSERT_TRUE(cache.Set("huge", std::string(size_t{1} << 20, 'x'), 1h).ok());
  EXPECT_FALSE(cache.Get("huge").ok());
  EXPECT_EQ(cache.ChargedBytes(), fresh_charge);
  EXPECT_TRUE(cache.Get("new/0").ok());
}

TEST(ParseByteSize, ReadsCountsWithBinaryUnits) {
  const std::pair<const char*, std::optional<size_t>> cases[] = {
      {"4096", 4096},
      {"1b", 1},
      {"64MiB", size_t{64} << 20},
      {"64mib", size_t{64} << 20},
      {"512K", size_t{512} << 10},
      {"512KiB", size_t{512} << 10},
      {"2G", size_t{2} << 30},
      {"3gib", size_t{3} << 30},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"0MiB", std::nullopt},
      {"-1", std::nullopt},
      {"12 MiB", std::nullopt},
      {"12MB", std::nullopt},
      {"MiB", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"17179869184G", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ParseByteSize(text), expected) << text;
}

TEST(CacheFactory, BuildsInMemoryCacheWithoutRedisFlag) {
  for (const char* profile : {"", "legacy", "legacy,s3", "REDIS"}) {
    config::Config settings;
    settings.profile = profile;
    auto cache = NewManager(settings);
    ASSERT_NE(cache, nullptr);
    EXPECT_NE(dynamic_cast<inMemCache*>(cache.get()), nullptr) << profile;
  }

  // URL_CACHE_MAX_BYTES bounds it.
  auto settings = config::Load({{"PROFILE", "legacy"}, {"URL_CACHE_MAX_BYTES", "16KiB"}}, 1024);
  ASSERT_TRUE(settings) << settings.error().message;
  auto cache = NewManager(*settings);
  auto* bounded = dynamic_cast<inMemCache*>(cache.get());
  ASSERT_NE(bounded, nullptr);
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(
        cache->Set("key-" + std::to_string(i), std::string(100, 'v'), std::chrono::hours(1)).ok());
  EXPECT_LE(bounded->ChargedBytes(), 16u << 10);
  EXPECT_GT(bounded->ChargedBytes(), 8u << 10);
}

}  // namespace
}  // namespace qel::cache
