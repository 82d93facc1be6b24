#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cache/manager.h"
#include "config/defaults.h"
#include "sys/mutex.h"

namespace qel::cache {

// URL cache in process memory, bounded by bytes. Every entry is charged its
// key, its value and a fixed sum for its bookkeeping; when a Set would take
// the cache past its bound, the least recently used entries (read or written)
// go first. Entries expire by the monotonic clock: a Get that finds one
// expired deletes it, and each Set also drops expired entries it finds at the
// cold end, so that stale entries do not sit in memory until pressure comes.
//
// The map is split into shards, each under its own lock and holding an equal
// share of the bound, so concurrent calls on different keys rarely contend;
// a Get costs one hash lookup and one list splice under its shard's lock.
// Safe for use from any number of threads.
class inMemCache final : public Manager {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr size_t kDefaultMaxBytes = config::defaults::url_cache_max_bytes;
  // What an entry costs besides its key and value bytes: its list node, map
  // node, bucket and the allocator's headers, rounded up.
  static constexpr size_t kEntryOverhead = 160;

  // `clock` is the monotonic clock to read; tests pass a manual one.
  // `max_bytes` bounds the memory charged to entries (see above).
  explicit inMemCache(Clock clock = nullptr, size_t max_bytes = kDefaultMaxBytes);

  Result<std::string> Get(std::string_view key) override;
  Status Set(std::string_view key, std::string_view value,
             std::chrono::nanoseconds expiration) override;

  // Bytes charged to the entries held now (sum over shards; a snapshot).
  size_t ChargedBytes();

 private:
  struct inMemEntry {
    std::string key;
    std::string value;
    std::chrono::steady_clock::time_point expiration;
    size_t Charge() const { return key.size() + value.size() + kEntryOverhead; }
  };
  using Lru = std::list<inMemEntry>;  // most recently used first
  // Lets lookups take a string_view without building a std::string.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  struct Shard {
    sys::Mutex mutex;
    Lru lru GUARDED_BY(mutex);
    // Keys view the key held by their list node, which never moves.
    std::unordered_map<std::string_view, Lru::iterator, KeyHash> index GUARDED_BY(mutex);
    size_t bytes GUARDED_BY(mutex) = 0;
  };
  static constexpr size_t kShards = 16;

  Shard& ShardFor(std::string_view key);
  std::chrono::steady_clock::time_point Now() const;
  static void Erase(Shard& shard, Lru::iterator it) REQUIRES(shard.mutex);

  Clock clock_;
  size_t shard_max_bytes_;
  Shard shards_[kShards];
};

// Reads a byte count: digits, optionally followed by K/KiB, M/MiB or G/GiB
// (powers of 1024, any case) or B. Nothing for any other text, for zero, or
// for a count that does not fit in size_t.
std::optional<size_t> ParseByteSize(std::string_view text);

// The cache bounded by `max_bytes` (URL_CACHE_MAX_BYTES).
std::unique_ptr<Manager> newInMemCache(size_t max_bytes = inMemCache::kDefaultMaxBytes);

}  // namespace qel::cache
