#include <utility>

#include "resource/impl/aws_manager.h"
#include "s3/addressing.h"
#include "s3/client.h"
#include "s3/environment.h"
#include "s3/transfer.h"

namespace qel::resource {

namespace {

// The primitives over two S3 clients of one configuration: one for the upload
// manager, one for the download manager, which also presigns.
class s3Objects final : public ObjectOperations {
 public:
  s3Objects(std::unique_ptr<s3::Uploader> uploader, std::unique_ptr<s3::Downloader> downloader)
      : uploader_(std::move(uploader)), downloader_(std::move(downloader)) {}

  bool upload(std::string_view path, std::string_view data, std::string_view mimeType) override {
    s3::ObjectName name = s3::SplitStorePath(path);
    if (!name.has_key) return false;
    return uploader_->Upload(name.bucket, name.key, mimeType, data);
  }

  Result<std::string> presign(std::string_view path, std::chrono::nanoseconds expiration) override {
    s3::ObjectName name = s3::SplitStorePath(path);
    if (!name.has_key) return Error{"no object key in path"};
    return downloader_->client().PresignGetObject(
        name.bucket, name.key, std::chrono::duration_cast<std::chrono::seconds>(expiration));
  }

  Result<std::string> download(std::string_view path) override {
    s3::ObjectName name = s3::SplitStorePath(path);
    if (!name.has_key) return Error{"no object key in path"};
    return downloader_->Download(name.bucket, name.key);
  }

 private:
  std::unique_ptr<s3::Uploader> uploader_;
  std::unique_ptr<s3::Downloader> downloader_;
};

}  // namespace

Result<std::unique_ptr<ObjectOperations>> newS3Objects() {
  s3::Environment env = s3::Environment::FromProcess();
  auto config = s3::LoadClientConfig(env, env.Get("AWS_REGION_NAME"));
  if (!config) return config.error();
  auto upload_client = std::make_shared<s3::Client>(*config);
  auto download_client = std::make_shared<s3::Client>(*config);
  std::unique_ptr<ObjectOperations> objects =
      std::make_unique<s3Objects>(std::make_unique<s3::Uploader>(std::move(upload_client)),
                                  std::make_unique<s3::Downloader>(std::move(download_client)));
  return objects;
}

Result<std::shared_ptr<Manager>> newS3Bucket(std::shared_ptr<cache::Manager> cacheManager,
                                             std::chrono::nanoseconds expiration) {
  auto objects = newS3Objects();
  if (!objects) return objects.error();
  std::shared_ptr<Manager> store =
      std::make_shared<awsManager>(std::move(cacheManager), expiration, std::move(*objects));
  return store;
}

}  // namespace qel::resource
