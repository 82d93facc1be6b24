#include "cache/manager.h"

#include <cstdlib>

#include "cache/impl/in_mem_cache.h"
#include "cache/impl/redis_cache.h"

namespace qel::cache {

std::unique_ptr<Manager> NewManager(std::string_view profile) {
  if (profile.find("redis") != std::string_view::npos) return newRedisCache();
  return newInMemCache();
}

std::unique_ptr<Manager> NewManager() {
  const char* profile = std::getenv("PROFILE");
  return NewManager(profile ? profile : "");
}

}  // namespace qel::cache
