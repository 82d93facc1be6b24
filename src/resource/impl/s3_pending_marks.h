#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "config/defaults.h"
#include "resource/impl/aws_manager.h"

namespace qel::resource {

struct RedisMarksOptions {
  // As every Redis client here reads it (redis::Endpoint::Parse).
  std::string address = std::string(config::defaults::redis_url);
  std::string username, password;  // never logged
  // Marks of saves still spooled are refreshed well within this, so only a
  // dead instance's lapse.
  std::chrono::milliseconds mark_ttl{15000};
  std::chrono::milliseconds failed_ttl{60000};  // how long "failed" answers other instances
  std::chrono::milliseconds deadline{1000};     // per connect and per command
};

// Pending marks in Redis, through the process's Redis client for the
// server (redis::SharedClient, with its breaker): the key "qel:pending:" +
// path holds "<instance>:<sequence>" of the newest save of the path spooled
// anywhere (with a time to live the owner refreshes), or "failed" for a while
// after that save failed. An owner clears or fails only its own mark, and
// then publishes on the channel "qel:settled:" + path. Waiters listen there,
// all of the process on one subscription, and poll the key meanwhile, should
// a message be missed. Every call gives up within `deadline`; after a failure
// Redis is left alone for a second, so an instance without Redis answers
// kUnknown at once. Safe for concurrent use; WhenSettled holds no thread.
std::shared_ptr<PendingMarks> NewRedisPendingMarks(RedisMarksOptions options);

// The Redis key of the mark of `path`: one GET of it tells whether a save of
// the path is pending on any instance.
std::string PendingMarkKey(std::string_view path);

}  // namespace qel::resource
