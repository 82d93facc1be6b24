#pragma once

// The one connection on which a Redis client listens to channels. Only
// redis/client.cpp uses this header.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "cache/impl/redis_loop.h"

namespace boost::asio {
class io_context;
}

namespace qel::redis {

using Options = ::qel::cache::RedisOptions;

// Subscribes to the channels its listeners name, on one connection it opens
// when the first listener comes and opens again (after a pause) when it is
// lost, for as long as any listener is left. Each listener is cued once its
// channel is subscribed (so that it reads what it waits for again, and
// misses nothing published before) and at every message on it. A reply
// over redis::kMaxValueBytes, one that takes longer than the call deadline
// to arrive whole, or anything that is no pub/sub message closes the
// connection; listeners then go on being cued after the reconnection.
//
// Lives on one loop, which must be its only thread; every call on it.
class Subscriber {
 public:
  Subscriber(boost::asio::io_context& loop, Options options);
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  void Add(std::uint64_t id, std::string channel, std::function<void()> cue);
  void Remove(std::uint64_t id);
  // Ends the connection; listeners are dropped uncued.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qel::redis
