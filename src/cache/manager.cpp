#include "cache/manager.h"

#include <cstdlib>

#include "cache/impl/in_mem_cache.h"

namespace qel::cache {

std::unique_ptr<Manager> NewManager(std::string_view /*profile*/) {
  return newInMemCache();
}

std::unique_ptr<Manager> NewManager() {
  const char* profile = std::getenv("PROFILE");
  return NewManager(profile ? profile : "");
}

}  // namespace qel::cache
