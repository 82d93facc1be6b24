/*
 * Chooses the URL cache's backend from the settings and hands the caller sole ownership of it.
 */
#include "cache/manager.h"

#include "cache/impl/in_mem_cache.h"
#include "cache/impl/redis_cache.h"

namespace qel::cache {

std::unique_ptr<Manager> NewManager(const config::Config& config) {
  if (config.UsesRedis()) {
    RedisOptions options;
    // An empty setting keeps the default address, localhost:6379.
    if (!config.redis_url.empty()) options.address = config.redis_url;
    options.username = config.redis_username;
    options.password = config.redis_password;
    return newRedisCache(std::move(options));
  }
  return newInMemCache(static_cast<size_t>(config.url_cache_max_bytes));
}

}  // namespace qel::cache
