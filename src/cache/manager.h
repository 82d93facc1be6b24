#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "sys/result.h"

namespace qel::cache {

// The URL cache: texts kept under keys for a limited time. Safe for concurrent
// use from any number of threads. A failed Get is always read as a miss.
class Manager {
 public:
  virtual ~Manager() = default;

  // The value stored under `key` while its entry is valid, else an Error.
  virtual Result<std::string> Get(std::string_view key) = 0;

  // Stores `value` under `key` for `expiration`, counted from this call.
  virtual Status Set(std::string_view key, std::string_view value,
                     std::chrono::nanoseconds expiration) = 0;

  using GetCallback = std::function<void(Result<std::string>)>;

  // Get without blocking the calling thread: `done` is called exactly once,
  // either before GetAsync returns or later on the calling thread's event loop
  // (sys::CurrentLoop(); a caller without a loop may be answered on a thread
  // of the cache's own). The default calls Get, for caches whose Get never
  // waits on a peer.
  virtual void GetAsync(std::string_view key, GetCallback done) { done(Get(key)); }

  using GetManyCallback = std::function<void(std::vector<Result<std::string>>)>;

  // GetAsync of several keys at once, answered together: `done` gets one
  // Result per key, in the order of `keys`, and is called as GetAsync's is.
  // A cache with a peer asks it for all of them in one request, so that a
  // caller who needs several entries waits for one round trip, not one per
  // key. The default calls Get per key, for caches whose Get never waits.
  virtual void GetManyAsync(std::vector<std::string> keys, GetManyCallback done) {
    std::vector<Result<std::string>> got;
    got.reserve(keys.size());
    for (const std::string& key : keys) got.push_back(Get(key));
    done(std::move(got));
  }

  // Set without blocking the calling thread; its outcome is not reported (a
  // failed Set is a later miss). The default calls Set.
  virtual void SetAsync(std::string_view key, std::string_view value,
                        std::chrono::nanoseconds expiration) {
    (void)Set(key, value, expiration);
  }
};

// Builds the cache that the settings select: the Redis cache at REDIS_URL
// (with REDIS_USERNAME and REDIS_PASSWORD) when PROFILE contains "redis",
// else the in-memory cache of URL_CACHE_MAX_BYTES. Opens no connection.
std::unique_ptr<Manager> NewManager(const config::Config& config);

}  // namespace qel::cache
