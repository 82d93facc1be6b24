/*
 * Turns cache calls into redis::Command values and hands them to a shared client, which does the
 * network work. Get and Set build their command, then wait in RunAndWait; the async forms give it
 * to Submit and return. Both paths share GetCommand and SetCommand, so deadlines and expiry are
 * worked out alike.
 */
#include "cache/impl/redis_cache.h"

#include <charconv>

#include "redis/client.h"

namespace qel::cache {

using redis::Clock;

redisCache::redisCache(RedisOptions options)
    : client_(std::make_shared<::qel::redis::Client>(std::move(options))) {}

// `client` must not be null: building a command reads its options.
redisCache::redisCache(std::shared_ptr<::qel::redis::Client> client) : client_(std::move(client)) {}

redisCache::~redisCache() = default;

redis::Command redisCache::GetCommand(std::string_view key) const {
  redis::Command command;
  command.op = redis::Command::Op::kGet;
  command.key = key;
  // An absolute time fixed when the command is built, so time spent waiting in the client counts
  // against it.
  command.deadline = Clock::now() + client_->options().call_deadline;
  return command;
}

redis::Command redisCache::SetCommand(std::string_view key, std::string_view value,
                                      std::chrono::nanoseconds expiration) const {
  using namespace std::chrono;
  redis::Command command;
  command.op = redis::Command::Op::kSet;
  command.deadline = Clock::now() + client_->options().call_deadline;
  command.key = key;
  command.value = value;
  // 90 s becomes "ex" 90 and 1500 ms becomes "px" 1500. 200 us truncates to 0 ms and is raised to
  // 1, since Redis rejects an expiry of zero.
  if (expiration > nanoseconds::zero()) {
    long long count;
    if (expiration >= seconds(1) && expiration % seconds(1) == nanoseconds::zero()) {
      command.unit = "ex";
      count = duration_cast<seconds>(expiration).count();
    } else {
      command.unit = "px";
      count = std::max<long long>(1, duration_cast<milliseconds>(expiration).count());
    }
    // Room for any 64-bit number, so to_chars cannot run out of space.
    char digits[24];
    command.amount.assign(digits, std::to_chars(digits, digits + sizeof(digits), count).ptr);
  }
  return command;
}

Result<std::string> redisCache::Get(std::string_view key) {
  return client_->RunAndWait<Result<std::string>>(GetCommand(key));
}

Status redisCache::Set(std::string_view key, std::string_view value,
                       std::chrono::nanoseconds expiration) {
  return client_->RunAndWait<Status>(SetCommand(key, value, expiration));
}

void redisCache::GetAsync(std::string_view key, GetCallback done) {
  redis::Command command = GetCommand(key);
  command.got = std::move(done);
  client_->Submit(std::move(command));
}

void redisCache::GetManyAsync(std::vector<std::string> keys, GetManyCallback done) {
  // Here `done` runs before this call returns, on the caller's stack.
  if (keys.empty()) return done({});  // "mget" needs a key
  redis::Command command;
  command.op = redis::Command::Op::kGetMany;
  command.keys = std::move(keys);
  command.deadline = Clock::now() + client_->options().call_deadline;
  command.got_many = std::move(done);
  client_->Submit(std::move(command));
}

void redisCache::SetAsync(std::string_view key, std::string_view value,
                          std::chrono::nanoseconds expiration) {
  // No callback is attached, so the caller never learns whether the write succeeded.
  client_->Submit(SetCommand(key, value, expiration));
}

std::unique_ptr<Manager> newRedisCache(RedisOptions options) {
  return std::make_unique<redisCache>(::qel::redis::SharedClient(options));
}

}  // namespace qel::cache
