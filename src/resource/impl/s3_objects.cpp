#include <charconv>
#include <chrono>
#include <map>
#include <utility>

#include "log/service_log.h"
#include "mem/limits.h"
#include "resource/impl/aws_manager.h"
#include "s3/addressing.h"
#include "s3/client.h"
#include "s3/environment.h"
#include "s3/transfer.h"
#include "sys/mutex.h"

namespace qel::resource {

namespace {

// The user metadata that holds the version of the save an object came from:
// "x-amz-meta-qel-version" on the wire.
constexpr std::string_view kVersionMetadata = "qel-version";

// Objects larger than this go up in a multipart upload.
constexpr std::uint64_t kUploadPartSize = s3::kDefaultPartSize;

// Says why reads of a bucket fail (S3's code and message), at most once per
// bucket and reason a minute: a wrong secret or a missing permission shows
// in the service log without a line per request.
class ReadFailureLog {
 public:
  void Note(std::string_view bucket, const Error& error) {
    const auto now = std::chrono::steady_clock::now();
    std::string key(bucket);
    key += '\n';
    key += s3::FailureCode(error);
    {
      sys::MutexLock lock(mutex_);
      auto [it, fresh] = last_.try_emplace(std::move(key), now);
      if (!fresh && now - it->second < kEvery) return;
      it->second = now;
      // Bounded: buckets are a short list, and reasons a few words.
      if (last_.size() > 4096) last_.clear();
    }
    log::Print("S3 read failed (said once a minute per bucket and reason): " + error.message);
  }

 private:
  static constexpr std::chrono::minutes kEvery{1};
  sys::Mutex mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_ GUARDED_BY(mutex_);
};

// A read's failure as the store reports it: a missing object (or bucket) and
// a name no object can have are kNotFound; anything else means S3 could not
// answer (kUnavailable), and is logged (rate-limited) with S3's reason.
Error ReadFailure(ReadFailureLog& failures, std::string_view bucket, Error error) {
  if (error.code == ErrorCode::kInvalidArgument) error.code = ErrorCode::kNotFound;
  if (error.code != ErrorCode::kNotFound) {
    failures.Note(bucket, error);
    error.code = ErrorCode::kUnavailable;
  }
  return error;
}

// The primitives over two S3 clients of one configuration: one for the upload
// manager, one for the download manager, which also presigns. Both run their
// parts and ranges on the process's one transfer pool.
class S3Objects final : public ObjectOperations {
 public:
  S3Objects(std::unique_ptr<s3::Uploader> uploader, std::unique_ptr<s3::Downloader> downloader,
            std::unique_ptr<s3::Client> prober, bool has_region)
      : uploader_(std::move(uploader)),
        downloader_(std::move(downloader)),
        prober_(std::move(prober)),
        has_region_(has_region) {}

  Status Configured() const override {
    // Nothing can be signed without a region: every upload would fail.
    if (!has_region_)
      return Error{"no region (AWS_REGION_NAME or AWS_REGION)", ErrorCode::kInvalidArgument};
    return Status::Ok();
  }

  Status Probe(std::string_view path) override {
    s3::ObjectName name = s3::SplitStorePath(path);
    return prober_->ProbeBucket(name.bucket);
  }

  std::string_view RetryReason(const Error& error) const override {
    return s3::FailureReason(error);
  }

  Status upload(std::string_view path, std::string_view data, std::string_view mimeType,
                const Ticket& ticket) override {
    s3::ObjectName name = s3::SplitStorePath(path);
    if (!name.has_key) return Error{"no object key in path", ErrorCode::kInvalidArgument};
    s3::UploadExtras extras;
    if (ticket.version != 0)
      extras.metadata.emplace_back(std::string(kVersionMetadata), std::to_string(ticket.version));
    extras.before_final = ticket.before_final;
    extras.recorded_upload = ticket.recorded_upload;
    extras.record_upload = ticket.record_upload;
    // Only a save that may need a multipart upload can have left one open.
    extras.sweep_open_uploads = ticket.sweep && data.size() > kUploadPartSize;
    return uploader_->Upload(name.bucket, name.key, mimeType, data, extras);
  }

  Result<std::uint64_t> StoredVersion(std::string_view path) override {
    s3::ObjectName name = s3::SplitStorePath(path);
    if (!name.has_key) return Error{"no object key in path", ErrorCode::kInvalidArgument};
    auto head = downloader_->client().HeadObject(name.bucket, name.key);
    if (!head) return head.error();
    const std::string text = head->Metadata(kVersionMetadata);
    std::uint64_t version = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), version);
    if (ec != std::errc() || end != text.data() + text.size()) return std::uint64_t{0};
    return version;
  }

  Result<std::string> presign(std::string_view path, std::chrono::nanoseconds expiration) override {
    s3::ObjectName name = s3::SplitStorePath(path);
    if (!name.has_key) return Error{"no object key in path", ErrorCode::kNotFound};
    // The cast cuts off fractions: 90.9 seconds become 90, and anything under one second becomes
    // 0.
    return downloader_->client().PresignGetObject(
        name.bucket, name.key, std::chrono::duration_cast<std::chrono::seconds>(expiration));
  }

  Result<std::string> presignWithoutWaiting(std::string_view path,
                                            std::chrono::nanoseconds expiration) override {
    s3::ObjectName name = s3::SplitStorePath(path);
    if (!name.has_key) return Error{"no object key in path", ErrorCode::kNotFound};
    return downloader_->client().PresignGetObjectWithoutWaiting(
        name.bucket, name.key, std::chrono::duration_cast<std::chrono::seconds>(expiration));
  }

  Result<std::string> download(std::string_view path) override {
    s3::ObjectName name = s3::SplitStorePath(path);
    if (!name.has_key) return Error{"no object key in path", ErrorCode::kNotFound};
    auto bytes = downloader_->Download(name.bucket, name.key);
    if (!bytes) return ReadFailure(read_failures_, name.bucket, bytes.error());
    return bytes;
  }

  Result<StoredFile> fetch(std::string_view path, const ReadConditions& read) override {
    s3::ObjectName name = s3::SplitStorePath(path);
    if (!name.has_key) return Error{"no object key in path", ErrorCode::kNotFound};
    s3::ObjectRead object_read;
    object_read.range = read.range;
    object_read.if_none_match = read.if_none_match;
    object_read.if_modified_since = read.if_modified_since;
    auto opened = downloader_->Open(name.bucket, name.key, object_read);
    if (!opened) return ReadFailure(read_failures_, name.bucket, opened.error());
    StoredFile stored;
    stored.etag = std::move(opened->etag);
    stored.last_modified = std::move(opened->last_modified);
    switch (opened->kind) {
      case s3::OpenedObject::kNotModified:
        stored.not_modified = true;
        return stored;
      case s3::OpenedObject::kUnsatisfiable:
        stored.total_size = opened->total;
        return stored;
      case s3::OpenedObject::kContent:
        break;
    }
    stored.total_size = opened->total;
    stored.offset = opened->first;
    std::unique_ptr<BodyStream>& stream = opened->stream;
    if (stream->length() <= downloader_->first_read_size()) {
      // One range held all of it: no stream to keep.
      auto bytes = stream->Next();
      if (!bytes) return ReadFailure(read_failures_, name.bucket, bytes.error());
      stored.bytes = std::move(*bytes);
    } else {
      stored.stream = std::move(stream);
    }
    return stored;
  }

 private:
  std::unique_ptr<s3::Uploader> uploader_;
  std::unique_ptr<s3::Downloader> downloader_;
  std::unique_ptr<s3::Client> prober_;
  ReadFailureLog read_failures_;
  const bool has_region_;
};

}  // namespace

Result<std::unique_ptr<ObjectOperations>> NewS3Objects(const s3::Environment& env,
                                                       const std::string& region_name,
                                                       std::shared_ptr<mem::Budget> memory) {
  auto config = s3::LoadClientConfig(env, region_name);
  if (!config) return config.error();
  const bool has_region = !config->region.empty();
  // One retry layer: the store's upload workers try again with their own
  // back-off (and count it); a read that fails is answered 503 and the
  // caller asks again. Only a range whose body broke off is asked again
  // once, by the downloader, as no one above can resume it.
  config->max_retries = 0;
  // Credentials from a remote source are fetched now, in the background, so
  // that presigns on the event loops find them held.
  if (config->credentials) config->credentials->Prefetch();
  auto upload_client = std::make_shared<s3::Client>(*config);
  auto download_client = std::make_shared<s3::Client>(*config);
  // Probes must end quickly while S3 is away or stalled: their own
  // connections, with short time-outs.
  s3::ClientConfig probe_config = *config;
  s3::HttpClientOptions probe_http;
  probe_http.connect_timeout = std::chrono::seconds(2);
  probe_http.stall_timeout = std::chrono::seconds(2);
  probe_config.http = s3::NewCurlHttpClient(probe_http);
  s3::TransferOptions transfer;
  transfer.range_body_retries = 1;
  // A GET holds little for a client slower than S3. The socket's send
  // buffer takes in up to a few MiB of an answer however slowly the client
  // reads, so that much (and the client's receive window) comes in ranges of
  // 256 KiB, and the rest in ranges of 1 MiB; ranges are read ahead (two at
  // most, within the memory budget) only once the client has waited for one,
  // and a client that stops reading holds one range and what is ahead of it.
  s3::TransferOptions reads = transfer;
  reads.first_read_size = std::uint64_t{256} << 10;
  reads.first_reads_bytes = mem::SocketSendBufferMax() + (std::uint64_t{1} << 20);
  reads.read_size = std::uint64_t{1} << 20;
  reads.concurrency = 2;
  reads.read_ahead_on_demand = true;
  reads.memory = std::move(memory);
  std::unique_ptr<ObjectOperations> objects = std::make_unique<S3Objects>(
      std::make_unique<s3::Uploader>(std::move(upload_client), transfer),
      std::make_unique<s3::Downloader>(std::move(download_client), reads),
      std::make_unique<s3::Client>(std::move(probe_config)), has_region);
  return objects;
}

Result<std::shared_ptr<Manager>> newS3Bucket(std::shared_ptr<cache::Manager> cacheManager,
                                             std::chrono::nanoseconds expiration,
                                             S3StoreOptions options, const s3::Environment& env,
                                             const std::string& region_name) {
  auto objects = NewS3Objects(env, region_name, options.memory);
  if (!objects) return objects.error();
  auto store = awsManager::Open(std::move(cacheManager), expiration, std::move(*objects),
                                std::move(options));
  if (!store) return store.error();
  std::shared_ptr<Manager> manager = std::move(*store);
  return manager;
}

}  // namespace qel::resource
