#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cache/impl/redis_loop.h"
#include "cache/manager.h"

namespace qel::cache {

// URL cache in a Redis server: each entry is a string key of its own, named
// by the cache key unchanged, whose time to live is the entry's expiration.
// Entries therefore outlive a restart and are shared by every process that
// uses the same server (always database 0). Expiry is Redis's alone.
//
// Calls run on event loops, never blocking one: GetAsync, GetManyAsync and
// SetAsync on the caller's loop (sys::CurrentLoop()), with a connection that
// the cache keeps on that loop, so that the commands of concurrent calls
// pipeline on it; on a thread without a loop, and for the blocking Get and
// Set, on one loop thread of the cache's own, started on first need. Every
// call is bounded by its deadline (one second) in all of its steps: host
// lookup, connect, "auth", command, reply (however slowly it trickles in)
// and retries. A call that runs out of time opens the cache's breaker: until
// a probe ("ping", one a second) is answered, every call fails at once with
// kUnavailable, so a hung server costs one deadline, not one per call.
// Failures come back as
// Errors; none of them carries the password or the address. They are not
// logged, except that a server out of step with a connection (a reply no
// command asked for, or of a shape its command never gets, or a value over
// redis::kMaxValueBytes) closes that connection with one service-log line a
// spell: the call whose reply it was misses or fails, and the next call
// opens a new connection.
//
// Thread-safe. Get and Set block their caller: not for a loop thread. The
// cache may be destroyed while loops it used still run (their connections
// close there), but not while calls are still being made.
class redisCache final : public Manager {
 public:
  // Connections that take new calls on each loop (more only while one that
  // a deadline passed on still waits for its replies).
  static constexpr int kConnectionsPerLoop = 1;

  explicit redisCache(RedisOptions options);
  ~redisCache() override;
  redisCache(const redisCache&) = delete;
  redisCache& operator=(const redisCache&) = delete;

  // A miss, an expired key, an error reply (a key of another type) or an
  // unreachable server: all are Errors. A value over redis::kMaxValueBytes
  // is a miss (kNotFound).
  Result<std::string> Get(std::string_view key) override;
  // "ex" with whole seconds, "px" with milliseconds (at least 1) for any other
  // positive span, and no time to live for a span of zero or less.
  Status Set(std::string_view key, std::string_view value,
             std::chrono::nanoseconds expiration) override;

  void GetAsync(std::string_view key, GetCallback done) override;
  // One "mget" of every key, with GetAsync's deadline: a key that is missing,
  // expired or of another type is a miss; a failed call fails every key with
  // the Error that GetAsync would give (so one value over the bound makes
  // every key miss). No keys: answered at once, no call.
  void GetManyAsync(std::vector<std::string> keys, GetManyCallback done) override;
  void SetAsync(std::string_view key, std::string_view value,
                std::chrono::nanoseconds expiration) override;

 private:
  struct OwnLoop;

  redis::Command GetCommand(std::string_view key) const;
  redis::Command SetCommand(std::string_view key, std::string_view value,
                            std::chrono::nanoseconds expiration) const;
  // Runs `command` on the caller's loop, or on the cache's own.
  void Run(redis::Command command);
  // Runs `command` on the cache's own loop and waits for its outcome.
  template <typename T>
  T RunAndWait(redis::Command command);
  // The cache's own loop, started on the first call.
  OwnLoop& Own();

  const std::shared_ptr<redis::Shared> shared_;
  std::once_flag started_;
  std::unique_ptr<OwnLoop> own_;
};

// A Redis cache of `options`. Opens no connection.
std::unique_ptr<Manager> newRedisCache(RedisOptions options);

}  // namespace qel::cache
