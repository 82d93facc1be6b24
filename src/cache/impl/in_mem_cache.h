#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cache/manager.h"

namespace qel::cache {

// URL cache in process memory. Entries expire by the monotonic clock and are
// deleted lazily, by the first Get that finds them expired or by a Set of the
// same key; nothing sweeps the map. The map is split into shards, each under
// its own lock, so concurrent calls on different keys rarely contend.
class inMemCache final : public Manager {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` is the monotonic clock to read; tests pass a manual one.
  explicit inMemCache(Clock clock = nullptr);

  Result<std::string> Get(std::string_view key) override;
  Status Set(std::string_view key, std::string_view value,
             std::chrono::nanoseconds expiration) override;

 private:
  struct inMemEntry {
    std::string value;
    std::chrono::steady_clock::time_point expiration;
  };
  // Lets lookups take a string_view without building a std::string.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  struct Shard {
    std::mutex mutex;
    std::unordered_map<std::string, inMemEntry, KeyHash, std::equal_to<>> entries;
  };
  static constexpr size_t kShards = 16;

  Shard& ShardFor(std::string_view key);
  std::chrono::steady_clock::time_point Now() const;

  Clock clock_;
  Shard shards_[kShards];
};

std::unique_ptr<Manager> newInMemCache();

}  // namespace qel::cache
