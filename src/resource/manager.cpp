#include "resource/manager.h"

#include <cstdlib>

#include "resource/impl/aws_manager.h"
#include "resource/impl/file_manager.h"

namespace qel::resource {

Result<StoredFile> Manager::Fetch(const Context& ctx, std::string_view path) {
  auto bytes = Download(ctx, path);
  if (!bytes) return bytes.error();
  StoredFile stored;
  stored.bytes = std::move(*bytes);
  return stored;
}

Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<cache::Manager> cacheManager,
                                            std::chrono::nanoseconds expiration,
                                            std::string_view profile) {
  if (profile.find("s3") != std::string_view::npos)
    return newS3Bucket(std::move(cacheManager), expiration);
  return newLocalFolder(std::move(cacheManager), expiration);
}

Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<cache::Manager> cacheManager,
                                            std::chrono::nanoseconds expiration) {
  const char* profile = std::getenv("PROFILE");
  return NewManager(std::move(cacheManager), expiration, profile ? profile : "");
}

}  // namespace qel::resource
