/*
 * Spreads cached contents over shards picked by a hash of the file name, each with its own lock,
 * map and byte count, so calls for names in different shards do not wait for each other. Find
 * checks an entry against the caller's stat, while Offer admits one after MakeRoom has evicted
 * others from the same shard. Each insertion or removal adjusts the shard's byte count under its
 * lock, because eviction relies on that count.
 */
#include "resource/impl/small_file_cache.h"

#include <algorithm>
#include <functional>

#include "sys/file_time.h"

namespace qel::resource {

// The total is split evenly: 16 MiB over 16 shards gives 1 MiB each, so one shard may evict while
// others stand empty.
SmallFileCache::SmallFileCache(Limits limits)
    : limits_(limits), shard_bytes_(limits.max_total_bytes / kShards) {}

SmallFileCache::Marks SmallFileCache::MarksOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, NanosecondsSinceEpoch(st.st_mtim),
          NanosecondsSinceEpoch(st.st_ctim)};
}

SmallFileCache::Shard& SmallFileCache::ShardOf(const std::string& file) {
  return shards_[std::hash<std::string>{}(file) % kShards];
}

bool SmallFileCache::Fits(const struct stat& st) const {
  // A file larger than one shard's share is refused, since even emptying the shard would not make
  // room.
  return S_ISREG(st.st_mode) && st.st_size >= 0 &&
         static_cast<std::uint64_t>(st.st_size) <= limits_.max_file_bytes &&
         static_cast<std::uint64_t>(st.st_size) <= shard_bytes_;
}

std::shared_ptr<const std::string> SmallFileCache::Find(const std::string& file,
                                                        const struct stat& current) {
  Shard& shard = ShardOf(file);
  sys::MutexLock guard(shard.mutex);
  auto it = shard.entries.find(file);
  if (it == shard.entries.end()) return nullptr;
  if (!(it->second.marks == MarksOf(current))) {
    // Callers still holding the bytes keep them alive through their shared_ptr.
    shard.bytes -= it->second.bytes->size();
    shard.entries.erase(it);
    return nullptr;
  }
  it->second.found_since_sweep = true;
  return it->second.bytes;
}

void SmallFileCache::Offer(const std::string& file, const struct stat& read_st, timespec read_began,
                           std::shared_ptr<const std::string> bytes) {
  if (!bytes || !Fits(read_st) || bytes->size() != static_cast<std::size_t>(read_st.st_size))
    return;
  const std::int64_t last_change =
      std::max(NanosecondsSinceEpoch(read_st.st_mtim), NanosecondsSinceEpoch(read_st.st_ctim));
  // With a settle of 2 s, a file changed at 10.0 s and read from 11.5 s is not kept.
  if (NanosecondsSinceEpoch(read_began) - last_change < limits_.settle.count()) return;

  Shard& shard = ShardOf(file);
  sys::MutexLock guard(shard.mutex);
  auto it = shard.entries.find(file);
  // The old entry goes first, as emplace would leave an existing key unchanged.
  if (it != shard.entries.end()) {
    shard.bytes -= it->second.bytes->size();
    shard.entries.erase(it);
  }
  MakeRoom(shard, bytes->size());
  // Counted before the move below empties `bytes`.
  shard.bytes += bytes->size();
  shard.entries.emplace(file, Entry{MarksOf(read_st), std::move(bytes), false});
}

void SmallFileCache::MakeRoom(Shard& shard, std::size_t needed) {
  // Two sweeps at most: the first spares what was found since the last one.
  for (int sweep = 0; sweep < 2 && shard.bytes + needed > shard_bytes_; ++sweep) {
    for (auto it = shard.entries.begin();
         it != shard.entries.end() && shard.bytes + needed > shard_bytes_;) {
      if (sweep == 0 && it->second.found_since_sweep) {
        // To be spared again by a later call, the entry must be found again.
        it->second.found_since_sweep = false;
        ++it;
        continue;
      }
      shard.bytes -= it->second.bytes->size();
      it = shard.entries.erase(it);
    }
  }
}

void SmallFileCache::Forget(const std::string& file) {
  Shard& shard = ShardOf(file);
  sys::MutexLock guard(shard.mutex);
  auto it = shard.entries.find(file);
  if (it == shard.entries.end()) return;
  shard.bytes -= it->second.bytes->size();
  shard.entries.erase(it);
}

std::size_t SmallFileCache::total_bytes() const {
  std::size_t total = 0;
  for (const Shard& shard : shards_) {
    sys::MutexLock guard(shard.mutex);
    // Shards are locked one at a time, so the sum may match no single moment.
    total += shard.bytes;
  }
  return total;
}

}  // namespace qel::resource
