#include "cache/impl/redis_cache.h"

#include <charconv>
#include <cstdlib>

namespace qel::cache {
namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

redisCache::redisCache(redisOptions options) : client_(std::move(options)) {}

Result<std::string> redisCache::Get(std::string_view key) {
  const std::string_view command[] = {"get", key};
  Result<redisValue> reply = client_.Call(command);
  if (!reply) return reply.error();
  switch (reply->type) {
    case redisValue::Type::kString:
      return std::move(reply->text);
    case redisValue::Type::kNil:
      return Error{"no value for given key"};
    case redisValue::Type::kError:
      return Error{std::move(reply->text)};
    default:
      return Error{"unexpected redis reply to get"};
  }
}

Status redisCache::Set(std::string_view key, std::string_view value,
                       std::chrono::nanoseconds expiration) {
  using namespace std::chrono;
  char digits[24];
  std::string_view amount;
  std::string_view unit;
  if (expiration > nanoseconds::zero()) {
    long long count;
    if (expiration >= seconds(1) && expiration % seconds(1) == nanoseconds::zero()) {
      unit = "ex";
      count = duration_cast<seconds>(expiration).count();
    } else {
      unit = "px";
      count = std::max<long long>(1, duration_cast<milliseconds>(expiration).count());
    }
    amount = std::string_view(digits, std::to_chars(digits, digits + sizeof(digits), count).ptr);
  }
  const std::string_view with_expiry[] = {"set", key, value, unit, amount};
  std::span<const std::string_view> command(with_expiry, unit.empty() ? 3 : 5);

  Result<redisValue> reply = client_.Call(command);
  if (!reply) return reply.error();
  if (reply->type == redisValue::Type::kStatus && reply->text == "OK") return Status::Ok();
  if (reply->type == redisValue::Type::kError) return Error{std::move(reply->text)};
  return Error{"unexpected redis reply to set"};
}

redisOptions redisOptionsFromEnvironment() {
  redisOptions options;
  std::string address = Environment("REDIS_URL");
  if (!address.empty()) options.address = std::move(address);
  options.username = Environment("REDIS_USERNAME");
  options.password = Environment("REDIS_PASSWORD");
  return options;
}

std::unique_ptr<Manager> newRedisCache() {
  return std::make_unique<redisCache>(redisOptionsFromEnvironment());
}

}  // namespace qel::cache
