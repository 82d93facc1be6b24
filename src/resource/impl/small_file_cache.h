#pragma once

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "sys/mutex.h"

namespace qel::resource {

// The bytes of small files, keyed by file name, so that serving a file again
// costs one stat instead of open, fstat, read and close.
//
// An entry holds the file's identity and change marks as fstat gave them for
// the bytes read (device, inode, size, modification and change times). Find
// hands out the bytes only while a fresh stat of the name shows the very same
// marks: a file replaced by rename is a new inode, and every write, link,
// rename or chmod of the inode moves its change time, which no caller can set.
//
// Timestamps are coarse (a clock tick, or a second on some file systems), so
// a write right after the read could leave every mark unchanged. Offer
// therefore keeps only files whose last change lies `settle` or more before
// their read began: any write after that falls in a later tick and moves the
// change time. Files changed more recently are simply not kept yet. This
// holds for local file systems whose timestamps come from this machine's clock.
//
// Bounded: files of up to max_file_bytes, max_total_bytes in all; when full,
// entries not found since the last sweep go first. Safe for concurrent use.
class SmallFileCache {
 public:
  struct Limits {
    std::size_t max_file_bytes = 256 * 1024;  // what the local store reads into memory
    std::size_t max_total_bytes = 16 * 1024 * 1024;
    std::chrono::nanoseconds settle = std::chrono::seconds(2);
  };

  SmallFileCache() : SmallFileCache(Limits{}) {}
  explicit SmallFileCache(Limits limits);
  SmallFileCache(const SmallFileCache&) = delete;
  SmallFileCache& operator=(const SmallFileCache&) = delete;

  // Whether a file of these marks could be kept at all (a regular file of
  // at most max_file_bytes); the caller need not look others up.
  bool Fits(const struct stat& st) const;

  // The bytes kept for `file` when `current`, a stat of it just now, still
  // shows the marks they were read with; else null (and a stale entry goes).
  std::shared_ptr<const std::string> Find(const std::string& file, const struct stat& current);

  // Keeps `bytes`, read from `file` whose fstat gave `read_st`, the read
  // having begun at `read_began` (CLOCK_REALTIME), if the file had settled.
  void Offer(const std::string& file, const struct stat& read_st, timespec read_began,
             std::shared_ptr<const std::string> bytes);

  // Drops the entry of `file`, if any.
  void Forget(const std::string& file);

  std::size_t total_bytes() const;

 private:
  struct Marks {
    dev_t device;
    ino_t inode;
    off_t size;
    std::int64_t modified_ns;
    std::int64_t changed_ns;
    bool operator==(const Marks&) const = default;
  };
  struct Entry {
    Marks marks;
    std::shared_ptr<const std::string> bytes;
    bool found_since_sweep = false;
  };
  struct Shard {
    mutable sys::Mutex mutex;
    std::unordered_map<std::string, Entry> entries GUARDED_BY(mutex);
    std::size_t bytes GUARDED_BY(mutex) = 0;
  };
  static constexpr std::size_t kShards = 16;

  static Marks MarksOf(const struct stat& st);
  Shard& ShardOf(const std::string& file);
  // Frees room for `needed` bytes in `shard`.
  void MakeRoom(Shard& shard, std::size_t needed) REQUIRES(shard.mutex);

  const Limits limits_;
  const std::size_t shard_bytes_;
  Shard shards_[kShards];
};

}  // namespace qel::resource
