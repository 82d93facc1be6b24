#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cache/impl/redis_loop.h"

namespace qel::redis {
class Client;
}
#include "cache/manager.h"

namespace qel::cache {

// URL cache in a Redis server: each entry is a string key of its own, named
// by the cache key unchanged, whose time to live is the entry's expiration.
// Entries therefore outlive a restart and are shared by every process that
// uses the same server (always database 0). Expiry is Redis's alone.
//
// Calls go through a redis::Client (src/redis/client.h), never blocking a
// loop: GetAsync, GetManyAsync and SetAsync on the caller's loop
// (sys::CurrentLoop()), with a connection that the client keeps on that
// loop, so that the commands of concurrent calls pipeline on it; on a thread
// without a loop, and for the blocking Get and Set, on the client's own loop
// thread. Every
// call is bounded by its deadline (one second) in all of its steps: host
// lookup, connect, "auth", command, reply (however slowly it trickles in)
// and retries. A call that runs out of time opens the client's breaker: until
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

  // With a client of its own (its own connections and breaker).
  explicit redisCache(RedisOptions options);
  // Through `client`, which others may share.
  explicit redisCache(std::shared_ptr<::qel::redis::Client> client);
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
  redis::Command GetCommand(std::string_view key) const;
  redis::Command SetCommand(std::string_view key, std::string_view value,
                            std::chrono::nanoseconds expiration) const;

  const std::shared_ptr<::qel::redis::Client> client_;
};

// A Redis cache of `options`, through the client this process shares for
// them (redis::SharedClient: the pending marks use it too, so both go through
// one breaker). Opens no connection.
std::unique_ptr<Manager> newRedisCache(RedisOptions options);

}  // namespace qel::cache
