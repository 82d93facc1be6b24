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

#include "sys/result.h"
#include "sys/unique_fd.h"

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
// is bounded by its deadline in all of its steps (waiting for a connection,
// looking up the host, connecting, "auth", writing, reading, retries and
// pauses).
//
// Concurrent calls share connections: a caller joins the busiest connection
// that still has room for more commands in flight, so that commands of many
// callers go out in one write and their replies come back in one read. One
// caller at a time drives a connection (writes what is queued, reads replies
// and hands each to its caller in order); when its own reply is in, it passes
// that role to a caller still waiting on the connection. A caller alone finds
// an idle connection and makes one plain round trip. New connections are
// opened (up to the pool size) only when every open one is full.
//
// No connection is opened at construction. A connection that failed on the
// network, or on which a reply did not come within its caller's deadline, is
// closed and never used again: its other callers fail, or try again on
// another connection within their own deadlines. A late reply is dropped with
// its connection, never handed to another caller. Error texts never carry
// the password, nor the address (a URL-form address may hold credentials).
//
// Thread-safe.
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

  // The outcome of one step of a call; the client's own business.
  struct Attempt;

 private:
  struct Connection;
  struct Endpoint;
  struct Request;
  using Clock = std::chrono::steady_clock;

  // One attempt of a call: sends `request` on a shared connection (opening
  // one if need be) and waits for its reply, driving the connection when it
  // is this caller's turn.
  Attempt Exchange(Request& request);
  // Finds a connection to join, or null when a new one should be opened.
  std::shared_ptr<Connection> PickLocked();
  // Connects into `fd` and authenticates (a plain round trip of its own)
  // before anyone else's command is written on `conn`.
  Attempt Open(Clock::time_point deadline, Connection& conn, UniqueFd& fd);
  // Writes what is queued on `conn` until nothing is, for `me`, who holds
  // the writing; then gives the writing up. `lock` holds the connection's
  // mutex, released only around the writes.
  void WriteQueuedLocked(Connection& conn, Request& me, std::unique_lock<std::mutex>& lock);
  // Reads replies on `conn`, handing each to its caller, until `me` has its
  // own; then passes the driving on. Entered with `lock` holding the
  // connection's mutex; returns with it released.
  void Drive(Connection& conn, Request& me, std::unique_lock<std::mutex>& lock);
  // Passes the driving of `conn` on to one of its waiting callers.
  void HandOffLocked(Connection& conn);
  // `me` stops waiting at its deadline. Unsent, it just leaves the queue;
  // sent, its reply is late and the connection is broken.
  void AbandonLocked(Connection& conn, Request& me);
  // Hands `request` its outcome and wakes its caller.
  static void FinishLocked(Request& request, Attempt outcome);
  // Takes `conn` out of use and finishes every request on it: `self` with
  // `self_failure`, the others sent with `sent_failure`, the unsent with
  // `unsent_failure`.
  void BreakLocked(Connection& conn, Request* self, const Attempt& self_failure,
                   const Attempt& sent_failure, const Attempt& unsent_failure);

  const redisOptions options_;
  const std::size_t pool_size_;
  const std::unique_ptr<Endpoint> endpoint_;

  // Guards the pool; each connection has a mutex of its own for its callers.
  std::mutex mutex_;
  std::condition_variable pool_changed_;
  // Connections open or being opened, and broken ones until they are closed.
  std::vector<std::shared_ptr<Connection>> ready_;
  std::size_t open_ = 0;  // the sockets of ready_, never more than pool_size_
};

}  // namespace qel::cache
