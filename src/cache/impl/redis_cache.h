#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "cache/impl/redis_client.h"
#include "cache/manager.h"

namespace qel::cache {

// URL cache in a Redis server: each entry is a string key of its own, named
// by the cache key unchanged, whose time to live is the entry's expiration.
// Entries therefore outlive a restart and are shared by every process that
// uses the same server (always database 0). Expiry is Redis's alone.
//
// Every Get and Set is bounded by its client's call deadline (one second).
// Failures come back as Errors and are never logged; none of them carries the
// password. Thread-safe.
class redisCache final : public Manager {
 public:
  explicit redisCache(redisOptions options);

  // A miss, an expired key, an error reply (a key of another type) or an
  // unreachable server: all are Errors.
  Result<std::string> Get(std::string_view key) override;
  // "ex" with whole seconds, "px" with milliseconds (at least 1) for any other
  // positive span, and no time to live for a span of zero or less.
  Status Set(std::string_view key, std::string_view value,
             std::chrono::nanoseconds expiration) override;

  std::size_t pool_size() const { return client_.pool_size(); }

 private:
  redisClient client_;
};

// The settings from REDIS_URL ("localhost:6379" when empty), REDIS_USERNAME
// and REDIS_PASSWORD; all others at their defaults.
redisOptions redisOptionsFromEnvironment();

// A Redis cache from the environment. Opens no connection.
std::unique_ptr<Manager> newRedisCache();

}  // namespace qel::cache
