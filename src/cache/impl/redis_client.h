#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace qel::cache {

// How to reach one Redis server and how long to wait for it.
struct redisOptions {
  // "host:port", split at the last colon ("[::1]:6379" for an IPv6 literal),
  // or the path of a Unix-domain socket when it begins with "/". Never parsed
  // as a URL: a value such as "redis://h:1" names a host that cannot exist.
  std::string address = "localhost:6379";
  std::string username;  // empty: none
  std::string password;  // empty: no "auth" at all
  // Open connections at most; 0 means 10 for every processor this process may run on.
  std::size_t pool_size = 0;
  // Bounds each call as a whole; every time-out below is cut short by it.
  std::chrono::milliseconds call_deadline{1000};
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds read_timeout{3000};
  std::chrono::milliseconds write_timeout{3000};
  // Further attempts after a network failure or a transient reply.
  int max_retries = 3;
};

// 10 for every processor in this process's CPU affinity mask.
std::size_t defaultRedisPoolSize();

// One reply of the server.
struct redisValue {
  enum class Type { kStatus, kString, kNil, kError, kInteger, kArray };
  Type type = Type::kNil;
  std::string text;  // status, string or error text
  long long integer = 0;
};

// A Redis client over a pool of connections of its own. hiredis parses the
// replies; the sockets, time-outs and the pool are ours, so that every call
// is bounded by its deadline in all of its steps (waiting for a free
// connection, connecting, "auth", writing, reading, retries and pauses).
//
// No connection is opened at construction. A connection whose call failed on
// the network or ran out of time is closed, never pooled again. Error texts
// never carry the password, nor the address (a URL-form address may hold
// credentials).
//
// Thread-safe: each call takes a connection of its own; beyond the pool size,
// callers wait for a free one until their deadline.
class redisClient {
 public:
  explicit redisClient(redisOptions options);
  ~redisClient();
  redisClient(const redisClient&) = delete;
  redisClient& operator=(const redisClient&) = delete;

  // Sends one command made of the binary-safe `args` and gives the server's
  // reply (an error reply too), or an Error when none came in time.
  Result<redisValue> Call(std::span<const std::string_view> args);

  std::size_t pool_size() const { return pool_size_; }

 private:
  struct Connection;
  struct Attempt;
  struct Endpoint;
  using Clock = std::chrono::steady_clock;

  Attempt Acquire(Clock::time_point deadline, std::unique_ptr<Connection>& out);
  Attempt Open(Clock::time_point deadline, std::unique_ptr<Connection>& out);
  Attempt RoundTrip(Connection& conn, std::span<const std::string_view> args,
                    Clock::time_point deadline);
  // Gives `conn` back to the pool, or closes it and frees its place.
  void Release(std::unique_ptr<Connection> conn, bool reusable);

  const redisOptions options_;
  const std::size_t pool_size_;
  const std::unique_ptr<Endpoint> endpoint_;

  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mutex_
  std::size_t open_ = 0;  // connections in use, idle or being opened; guarded by mutex_
};

}  // namespace qel::cache
