#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "s3/addressing.h"
#include "s3/credentials.h"
#include "s3/environment.h"
#include "s3/http_client.h"
#include "sys/byte_range.h"
#include "sys/result.h"

namespace qel::s3 {

struct ClientConfig {
  std::string region;  // may be empty: then every operation fails ("missing region")
  Endpoint endpoint;
  std::shared_ptr<CredentialsProvider> credentials;
  std::shared_ptr<HttpClient> http;
  // Retries after the first attempt. The store sets 0: its upload workers
  // decide about retries once, with their own back-off.
  int max_retries = 3;
  // Back-off before retry n (1-based): random in [0, min(base * 2^n, cap)].
  std::chrono::milliseconds retry_base{50};
  std::chrono::milliseconds retry_cap{20000};
  // The signing clock; tests fix it.
  std::function<std::chrono::system_clock::time_point()> now;
};

// One GetObject beyond its key: the range (none: the whole object) and the
// preconditions sent with it, each left out when empty.
struct GetObjectRequest {
  std::optional<RangeSpec> range;
  std::string if_none_match;      // S3 answers 304 when it matches
  std::string if_modified_since;  // an HTTP date; 304 when not modified since
  std::string if_match;           // 412 unless the object still has this tag
};

// What one GetObject answered: bytes (the body went to the sink), "not
// modified" (304: no body, no size), or "range not satisfiable" (416: no
// body, the object's size).
struct GetObjectAnswer {
  enum Kind { kContent, kNotModified, kUnsatisfiable };
  Kind kind = kContent;
  std::uint64_t first = 0;   // kContent: the object's byte the body began with
  std::uint64_t length = 0;  // kContent: bytes the body held
  std::uint64_t total = 0;   // the object's size (kContent, kUnsatisfiable)
  std::string etag;          // as S3 sent them; empty when it sent none
  std::string last_modified;
};

// What a HEAD of an object found: none (a 404), or its size and the user
// metadata S3 keeps with it ("x-amz-meta-" headers, names in lower case).
struct ObjectHead {
  bool exists = false;
  std::uint64_t size = 0;
  Headers metadata;  // names without the "x-amz-meta-" prefix
  std::string Metadata(std::string_view lower_name) const;
};

struct CompletedPart {
  int number = 0;
  std::string etag;
};

// The object operations the store needs. An Error's text names the operation,
// the object and S3's error code or the transport's reason, never a secret.
// The object operations the store needs, each one signed request (with the
// standard retry policy: up to max_retries retries of transport failures,
// 5xx, 429 and throttling / RequestTimeout codes, exponential back-off with
// full jitter). Safe for concurrent use. An empty bucket or key is refused
// before anything is sent.
class Client {
 public:
  explicit Client(ClientConfig config);

  // `metadata`: user metadata stored with the object (names without the
  // "x-amz-meta-" prefix, in lower case).
  Status PutObject(std::string_view bucket, std::string_view key, std::string_view content_type,
                   std::string_view body, const Headers& metadata = {});
  Result<std::string> CreateMultipartUpload(std::string_view bucket, std::string_view key,
                                            std::string_view content_type,
                                            const Headers& metadata = {});
  // A missing object is an ObjectHead that does not exist, not an Error.
  Result<ObjectHead> HeadObject(std::string_view bucket, std::string_view key);
  // Gives the part's entity tag.
  Result<std::string> UploadPart(std::string_view bucket, std::string_view key,
                                 std::string_view upload_id, int part_number,
                                 std::string_view body);
  Status CompleteMultipartUpload(std::string_view bucket, std::string_view key,
                                 std::string_view upload_id,
                                 const std::vector<CompletedPart>& parts);
  Status AbortMultipartUpload(std::string_view bucket, std::string_view key,
                              std::string_view upload_id);
  // The ids of the multipart uploads open for exactly `key` (one page of
  // ListMultipartUploads with the key as prefix: up to 1000); none from an
  // engine that does not implement the listing (501).
  Result<std::vector<std::string>> ListMultipartUploads(std::string_view bucket,
                                                        std::string_view key);
  // One HEAD of the bucket: OK when S3 answered it at all (any status but a
  // 5xx or 429), a cheap sign that S3 is back after an outage.
  Status ProbeBucket(std::string_view bucket);

  // One ranged GetObject: the bytes first..last (inclusive) go to `sink` as
  // they arrive; gives the object's total size from Content-Range. A body that
  // breaks off is an Error; the caller decides whether to ask again (the
  // transfer retries are the caller's, so a range is never written twice).
  Result<std::uint64_t> GetObjectRange(std::string_view bucket, std::string_view key,
                                       std::uint64_t first, std::uint64_t last,
                                       const BodySink& sink);

  // One GetObject with the request's range and preconditions; the body goes
  // to `sink` as it arrives. A 206 must cover what was asked (up to the
  // object's end), a 200 (the whole object) is taken only for a range that
  // starts at 0 or none, and the body must be as long as announced. A body
  // that breaks off is an Error, left to the caller as above.
  Result<GetObjectAnswer> GetObject(std::string_view bucket, std::string_view key,
                                    const GetObjectRequest& request, const BodySink& sink);

  // A presigned GET URL, valid for `expires`; sends nothing. Fails for a
  // non-positive expiration, an empty bucket or key, no region, or no
  // credentials.
  Result<std::string> PresignGetObject(std::string_view bucket, std::string_view key,
                                       std::chrono::seconds expires);
  // The same for an event loop: signs only with credentials already held;
  // without them, an Error of ErrorCode::kWouldBlock at once (they are then
  // being fetched in the background).
  Result<std::string> PresignGetObjectWithoutWaiting(std::string_view bucket, std::string_view key,
                                                     std::chrono::seconds expires);

  const ClientConfig& config() const { return config_; }

 private:
  Result<std::string> Presign(std::string_view bucket, std::string_view key,
                              std::chrono::seconds expires, bool wait);

  ClientConfig config_;
};

// Why an operation of this client failed, as one of a few bounded words for
// counting retries: "timeout" (a stall, a connection not made in time, S3's
// RequestTimeout), "throttled" (429, SlowDown and the like), "5xx",
// "credentials", "unavailable" (no connection, a body broken off), "other".
std::string_view FailureReason(const Error& error);
// S3's error code in the failure when it is a listed one, "http_NNN" for an
// answer without one, "other" for an unlisted code, else FailureReason: a
// bounded word for logs' rate limits and metrics' labels.
std::string FailureCode(const Error& error);

// Builds the client configuration from the environment, as start-up does:
// region from `region_name` (AWS_REGION_NAME), else AWS_REGION, and with
// AWS_SDK_LOAD_CONFIG true AWS_DEFAULT_REGION and the shared config file; the
// endpoint; the default credentials chain; one shared curl client. Set-up
// faults are an Error (the process then stops before listening).
Result<ClientConfig> LoadClientConfig(const Environment& env, const std::string& region_name);

}  // namespace qel::s3
