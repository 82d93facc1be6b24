/*
 * Picks and builds the file store the settings ask for, and supplies a plain fetch for stores that
 * have no form of their own. NewManager tests the S3 setting first; StoreOptions translates the
 * configuration for that branch alone, so the Redis settings have no effect here on a local folder
 * store. The memory budget likewise goes only to the S3 store.
 */
#include "resource/manager.h"

#include "resource/impl/aws_manager.h"
#include "resource/impl/file_manager.h"
#include "resource/impl/s3_pending_marks.h"

namespace qel::resource {

// Leaves total_size unset and not_modified false, which tells the caller that the body is the
// whole file, whatever range or validators ctx.read holds.
Result<StoredFile> Manager::Fetch(const Context& ctx, std::string_view path) {
  auto bytes = Download(ctx, path);
  if (!bytes) return bytes.error();
  StoredFile stored;
  stored.bytes = std::move(*bytes);
  return stored;
}

namespace {

S3StoreOptions StoreOptions(const config::Config& config) {
  S3StoreOptions options;
  options.spool_dir = config.s3_spool_dir;
  options.spool_max_bytes = config.s3_spool_max_bytes;
  options.retry_for = config.s3_retry_for;
  options.upload_concurrency = static_cast<int>(config.s3_upload_concurrency);
  options.pending_wait = config.pending_wait_timeout;
  options.buckets = config.s3_buckets;
  options.presign_requires_marks = config.presign_requires_marks;
  if (config.UsesRedis()) {
    // Instances that share Redis also share their pending saves, on the
    // server the URL cache uses.
    RedisMarksOptions marks;
    // An empty URL leaves the address that RedisMarksOptions starts with.
    if (!config.redis_url.empty()) marks.address = config.redis_url;
    marks.username = config.redis_username;
    marks.password = config.redis_password;
    // Other instances answer a failed save as this one does, as long.
    marks.failed_ttl = options.failure_memory;
    options.marks = NewRedisPendingMarks(std::move(marks));
  }
  return options;
}

}  // namespace

Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<cache::Manager> cacheManager,
                                            std::chrono::nanoseconds expiration,
                                            const config::Config& config,
                                            std::shared_ptr<mem::Budget> memory) {
  if (config.UsesS3()) {
    S3StoreOptions options = StoreOptions(config);
    options.memory = std::move(memory);
    return newS3Bucket(std::move(cacheManager), expiration, std::move(options),
                       s3::Environment(config.s3_environment), config.aws_region_name);
  }
  LocalFolderOptions local;
  // Without a given path, root keeps the default of LocalFolderOptions and upload_path is not
  // read.
  if (config.upload_path_given) local.root = config.upload_path;
  local.follow_symlinks = config.upload_follow_symlinks;
  return newLocalFolder(std::move(cacheManager), expiration, std::move(local));
}

}  // namespace qel::resource
