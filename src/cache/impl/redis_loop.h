#pragma once

// The Redis cache's connections, kept per event loop. Only the Redis cache
// uses this header.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cache/manager.h"
#include "redis/address.h"
#include "redis/reply.h"
#include "sys/mutex.h"
#include "sys/result.h"

namespace boost::asio {
class io_context;
}

namespace qel::cache {

// How to reach one Redis server and how long to wait for it.
struct RedisOptions {
  // Read by redis::Endpoint::Parse (src/redis/address.h): "host:port",
  // "[::1]:6379", or the path of a Unix-domain socket. Never parsed as a URL.
  std::string address = std::string(::qel::redis::kDefaultAddress);
  std::string username;  // empty: none
  std::string password;  // empty: no "auth" at all
  // Bounds each call as a whole: opening a connection, "auth", the command,
  // its reply, and retries with their pauses.
  std::chrono::milliseconds call_deadline{1000};
  // Bounds the opening of a connection (cut short by the call deadline).
  std::chrono::milliseconds connect_timeout{5000};
  // Further attempts after a network failure or a transient reply.
  int max_retries = 3;
};

namespace redis {

using Clock = std::chrono::steady_clock;

using Endpoint = ::qel::redis::Endpoint;

// What the connections of one cache share, on every loop: its settings, and
// the loops on which it holds connections (so that it can close them when it
// goes away). Lives as long as the cache or any of its connections.
struct Shared {
  Shared(std::uint64_t id, RedisOptions options);
  ~Shared();  // wipes the password

  const std::uint64_t id;  // unique in this process, never reused
  RedisOptions options;    // never changed after construction
  const Endpoint endpoint;

  // The breaker: open from a call that ran out of time until a probe
  // ("ping", at most one a second for the whole cache, from whichever loop
  // claims it) is answered. While open, every call fails at once, so a hung
  // server costs each caller nothing rather than a deadline per step.
  std::atomic<bool> breaker_open{false};
  // When the next probe may start (steady clock ticks).
  std::atomic<Clock::rep> next_probe{0};

  sys::Mutex mutex;
  // Loops with connections of this cache. A loop removes itself here when
  // it is destroyed, under `mutex`, so every pointer in it is alive.
  std::vector<boost::asio::io_context*> loops GUARDED_BY(mutex);
  // Connections closed because the server was out of step with them are
  // logged at most once a spell.
  Clock::time_point fault_log_quiet_until GUARDED_BY(mutex);
  int faults_unlogged GUARDED_BY(mutex) = 0;
};

// One call.
struct Command {
  // kGetMany: one "mget" of `keys` (at least one), answered per key.
  // kPing: the breaker's probe, answered through `set`.
  // kCall: any command but the pub/sub ones, `args` as they go out (the
  // command's name first), answered through `replied` with the reply as it
  // came; an error reply is an Error carrying the server's text.
  enum class Op { kGet, kSet, kGetMany, kPing, kCall };
  Op op = Op::kGet;
  std::string key;                // kGet, kSet
  std::vector<std::string> keys;  // kGetMany
  std::string value;              // kSet
  std::string unit;               // kSet: "ex", "px" or empty for no time to live
  std::string amount;             // kSet: with `unit`
  std::vector<std::string> args;  // kCall
  Clock::time_point deadline;
  bool probe = false;  // goes out while the breaker is open
  // Exactly one is called, exactly once (kGet: `got`; kSet: `set`, if any;
  // kGetMany: `got_many`, with one Result per key; kCall: `replied`, if any).
  Manager::GetCallback got;
  std::function<void(Status)> set;
  Manager::GetManyCallback got_many;
  std::function<void(Result<::qel::redis::Reply>)> replied;
};

// Runs `command` with the connection that `shared`'s cache keeps on `loop`
// (opened on first use there). Call on the thread that runs `loop`, which
// must be its only thread; the callback comes on that thread, within the
// deadline, unless the loop is destroyed first (then it is destroyed
// uncalled, like the loop's own handlers).
void Submit(boost::asio::io_context& loop, const std::shared_ptr<Shared>& shared, Command command);

// Closes the connections of `shared` on every loop that has some: posted to
// each loop, whose pending calls then fail. Safe from any thread.
void CloseEverywhere(Shared& shared);

}  // namespace redis
}  // namespace qel::cache
