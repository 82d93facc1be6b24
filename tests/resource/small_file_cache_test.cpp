#include "resource/impl/small_file_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qel::resource {
namespace {

using namespace std::chrono_literals;

// A regular file's marks, last changed at `changed_s` seconds.
struct stat FileStat(off_t size, long changed_s, ino_t inode = 7) {
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  st.st_dev = 1;
  st.st_ino = inode;
  st.st_size = size;
  st.st_mtim = {changed_s, 500};
  st.st_ctim = {changed_s, 500};
  return st;
}

std::shared_ptr<const std::string> Bytes(size_t n, char c = 'x') {
  return std::make_shared<const std::string>(n, c);
}

TEST(SmallFileCacheTest, KeepsOnlySettledSmallRegularFiles) {
  SmallFileCache cache({/*max_file_bytes=*/100, /*max_total_bytes=*/16 * 1000, 2s});
  struct stat dir = FileStat(10, 100);
  dir.st_mode = S_IFDIR | 0755;
  EXPECT_FALSE(cache.Fits(dir));
  EXPECT_FALSE(cache.Fits(FileStat(101, 100)));
  EXPECT_TRUE(cache.Fits(FileStat(100, 100)));

  // Read 2 s after the last change: settled. Read sooner: a write in the
  // same timestamp tick could follow unseen, so not kept.
  cache.Offer("settled", FileStat(10, 100), {102, 500}, Bytes(10));
  cache.Offer("fresh", FileStat(10, 100), {101, 999'999'999}, Bytes(10));
  // Bytes that are not the size the marks say (a file cut short meanwhile).
  cache.Offer("short", FileStat(10, 100), {200, 0}, Bytes(9));
  EXPECT_NE(cache.Find("settled", FileStat(10, 100)), nullptr);
  EXPECT_EQ(cache.Find("fresh", FileStat(10, 100)), nullptr);
  EXPECT_EQ(cache.Find("short", FileStat(10, 100)), nullptr);
  EXPECT_EQ(cache.total_bytes(), 10u);
}

TEST(SmallFileCacheTest, AnyChangedMarkMissesAndDropsTheEntry) {
  struct Case {
    const char* what;
    void (*change)(struct stat&);
  };
  const Case cases[] = {
      {"size", [](struct stat& st) { st.st_size += 1; }},
      {"inode (replaced by rename)", [](struct stat& st) { st.st_ino += 1; }},
      {"device", [](struct stat& st) { st.st_dev += 1; }},
      {"modification time", [](struct stat& st) { st.st_mtim.tv_nsec += 1; }},
      {"change time alone (rewritten, mtime set back)",
       [](struct stat& st) { st.st_ctim.tv_nsec += 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SmallFileCache cache;
    const struct stat kept = FileStat(10, 100);
    cache.Offer("f", kept, {200, 0}, Bytes(10));
    ASSERT_NE(cache.Find("f", kept), nullptr);
    struct stat now = kept;
    c.change(now);
    EXPECT_EQ(cache.Find("f", now), nullptr);
    EXPECT_EQ(cache.Find("f", kept), nullptr);  // gone, not just hidden
    EXPECT_EQ(cache.total_bytes(), 0u);
  }
}

TEST(SmallFileCacheTest, StaysWithinItsBoundSparingWhatWasFound) {
  // 16 shards of 1,000 bytes: 10 files of 100 bytes fill any one shard.
  SmallFileCache cache({100, 16 * 1000, 0s});
  const int kFiles = 2000;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    cache.Offer(name, FileStat(100, 100, i), {200, 0}, Bytes(100));
    // One file is asked for all along: it is never the one to go.
    if (i > 0) {
      ASSERT_NE(cache.Find("f0", FileStat(100, 100, 0)), nullptr) << i;
    }
    ASSERT_LE(cache.total_bytes(), 16u * 1000);
  }
  EXPECT_GT(cache.total_bytes(), 8u * 1000);  // and it does keep files
  cache.Forget("f0");
  EXPECT_EQ(cache.Find("f0", FileStat(100, 100, 0)), nullptr);
}

// Many request threads at once: whatever Find hands out belongs to the marks
// it was asked with, never to another version of the file.
TEST(SmallFileCacheTest, ConcurrentUseHandsOutOnlyMatchingBytes) {
  SmallFileCache cache({100, 16 * 400, 0s});
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        const std::string name = "f" + std::to_string(i % 37);
        const ino_t version = static_cast<ino_t>((i * 7 + t) % 5);
        const struct stat st = FileStat(50, 100, version);
        switch (i % 4) {
          case 0:
            cache.Offer(name, st, {200, 0}, Bytes(50, static_cast<char>('a' + version)));
            break;
          case 3:
            if (t == 0) cache.Forget(name);
            break;
          default:
            if (auto got = cache.Find(name, st); got && *got != std::string(50, 'a' + version))
              ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.total_bytes(), 16u * 400);
}

}  // namespace
}  // namespace qel::resource
