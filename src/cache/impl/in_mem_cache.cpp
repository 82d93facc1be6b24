#include "cache/impl/in_mem_cache.h"

namespace qel::cache {

inMemCache::inMemCache(Clock clock) : clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point inMemCache::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

inMemCache::Shard& inMemCache::ShardFor(std::string_view key) {
  return shards_[KeyHash{}(key) % kShards];
}

Result<std::string> inMemCache::Get(std::string_view key) {
  Shard& shard = ShardFor(key);
  std::lock_guard<std::mutex> guard(shard.mutex);
  // Read the clock under the lock so a Set that lands first is never judged
  // against an older reading.
  auto now = Now();
  auto it = shard.entries.find(key);
  if (it == shard.entries.end()) return Error{"no value for given key"};
  if (it->second.expiration < now) {
    shard.entries.erase(it);
    return Error{"no value for given key"};
  }
  return it->second.value;
}

Status inMemCache::Set(std::string_view key, std::string_view value,
                       std::chrono::nanoseconds expiration) {
  Shard& shard = ShardFor(key);
  std::lock_guard<std::mutex> guard(shard.mutex);
  auto& entry = shard.entries[std::string(key)];
  entry.value.assign(value);
  entry.expiration = Now() + expiration;
  return Status::Ok();
}

std::unique_ptr<Manager> newInMemCache() {
  return std::make_unique<inMemCache>();
}

}  // namespace qel::cache
