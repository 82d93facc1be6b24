#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/registry.h"

namespace qel::metrics {

// Why a save was answered without storing anything.
enum class SaveRejection {
  kBadJson,
  kBadBase64,
  kNotAnImage,
  kTooManyPixels,
  kPathRefused,
  kBodyTooLarge,
  kUnauthorized,
  kCount
};

// The logs whose lines may be dropped when their reader falls behind.
enum class LogStream { kService, kRequest, kCount };

// Outcome of one URL cache lookup.
enum class CacheLookup { kHit, kMiss, kError, kCount };

// One route's request counts (by status) and latency. Record is two relaxed
// atomic adds once a status has been seen; the first request of each status
// takes the family's mutex once. Lives as long as the registry.
class RouteMetrics {
 public:
  RouteMetrics(Family<Counter>& requests, Family<Histogram>& durations, std::string route);
  void Record(int status, std::chrono::nanoseconds latency);

 private:
  Family<Counter>& requests_;
  const std::string route_;
  Histogram& duration_;
  std::array<std::atomic<Counter*>, 600> by_status_{};
};

// Every metric of the service, in one registry, made on first use and never
// destroyed. Components call the one-line helpers below; none of them blocks
// or allocates once its label has been seen.
struct ServiceMetrics {
  ServiceMetrics();
  Registry registry;

  Family<Counter>& http_requests;     // qel_http_requests_total{route,status}
  Family<Histogram>& http_durations;  // qel_http_request_duration_seconds{route}
  Counter& bytes_in;                  // qel_http_received_bytes_total
  Counter& bytes_out;                 // qel_http_sent_bytes_total
  Gauge& open_connections;            // qel_http_open_connections
  Family<Counter>& saves_rejected;    // qel_saves_rejected_total{reason}
  std::array<Counter*, static_cast<int>(SaveRejection::kCount)> rejections{};
  Histogram& resize_seconds;        // qel_resize_duration_seconds
  Gauge& pixel_budget_in_use;       // qel_pixel_budget_in_use_pixels
  Gauge& pixel_budget_waiters;      // qel_pixel_budget_waiters
  Gauge& s3_queue_depth;            // qel_s3_upload_queue_depth
  Gauge& pending_paths;             // qel_pending_paths
  Counter& uploads_done;            // qel_s3_uploads_done_total
  Counter& uploads_superseded;      // qel_s3_uploads_superseded_total
  Family<Counter>& uploads_failed;  // qel_s3_uploads_failed_total{reason}
  Family<Counter>& s3_retries;      // qel_s3_retries_total{reason}
  Family<Counter>& s3_probes;       // qel_s3_probes_total{result}
  Family<Histogram>& s3_durations;  // qel_s3_request_duration_seconds{operation}
  Family<Counter>& s3_errors;       // qel_s3_errors_total{operation,code}
  Counter& spool_torn;              // qel_spool_torn_total
  Counter& marks_unreadable;        // qel_pending_marks_unreadable_total
  Family<Counter>& url_cache;       // qel_url_cache_lookups_total{result}
  std::array<Counter*, static_cast<int>(CacheLookup::kCount)> lookups{};
  Counter& redis_deadline_hits;        // qel_redis_deadline_hits_total
  Gauge& redis_breakers_open;          // qel_redis_breaker_open
  Family<Counter>& log_lines_dropped;  // qel_log_lines_dropped_total{log}
  std::array<Counter*, static_cast<int>(LogStream::kCount)> log_drops{};
  // Answers no route gave, under route="other": unknown paths, trailing-slash
  // redirects and requests the parser refused (400, 413, 431, ...).
  RouteMetrics unrouted;

  // The outcome of the newest S3 upload: 0 none yet, 1 stored, -1 failed.
  std::atomic<int> last_upload{0};
  // What the S3 store is doing, for /readyz and the gauges
  // qel_s3_reachable and qel_s3_oldest_pending_seconds. Wall-clock
  // milliseconds, 0 for none: since when uploads have failed in ways that
  // may pass with no upload stored since, and the acceptance of the oldest
  // save not yet stored or failed.
  std::atomic<std::int64_t> s3_retrying_since_ms{0};
  std::atomic<std::int64_t> s3_oldest_pending_ms{0};
  std::atomic<std::int64_t> s3_backlog{0};  // saves accepted, not yet stored or failed
  // Saves waiting for room in a full spool, and whether the spool's disk
  // refused the last write.
  std::atomic<std::int64_t> spool_waiting{0};
  std::atomic<bool> spool_disk_failing{false};
};

ServiceMetrics& Service();

// The one-line calls, for the components that see these events.
inline void CountBytesIn(std::uint64_t n) {
  Service().bytes_in.Inc(n);
}
inline void CountBytesOut(std::uint64_t n) {
  Service().bytes_out.Inc(n);
}
inline void ConnectionOpened() {
  Service().open_connections.Add(1);
}
inline void ConnectionClosed() {
  Service().open_connections.Sub(1);
}
inline void SaveRejected(SaveRejection why) {
  Service().rejections[static_cast<int>(why)]->Inc();
}
inline void ResizeTook(std::chrono::nanoseconds d) {
  Service().resize_seconds.ObserveSeconds(d);
}
// Current totals, set by the budget whenever they change.
inline void PixelBudgetState(std::int64_t in_use, std::int64_t waiters) {
  Service().pixel_budget_in_use.Set(in_use);
  Service().pixel_budget_waiters.Set(waiters);
}
inline void S3QueueDepth(std::int64_t depth) {
  Service().s3_queue_depth.Set(depth);
}
inline void PendingPaths(std::int64_t count) {
  Service().pending_paths.Set(count);
}
inline void UploadDone() {
  Service().uploads_done.Inc();
  Service().last_upload.store(1, std::memory_order_relaxed);
  Service().s3_retrying_since_ms.store(0, std::memory_order_relaxed);
}
// An upload failed in a way that may pass, at `now_ms` (wall clock).
inline void UploadRetrying(std::int64_t now_ms) {
  std::int64_t none = 0;
  Service().s3_retrying_since_ms.compare_exchange_strong(none, now_ms, std::memory_order_relaxed);
}
// A save not uploaded because S3 already held a newer one of its path.
inline void UploadSuperseded() {
  Service().uploads_superseded.Inc();
}
// `reason`: a short, bounded word (S3's error code, "timeout", ...), never a path.
void UploadFailed(std::string_view reason);
// An upload attempt that failed in a way that may pass, to be made again, or
// a range whose body broke off asked again ("broken_body"). `reason`: one of
// a few bounded words ("unavailable", "timeout", "throttled", "5xx", ...).
void S3Retried(std::string_view reason);
// One probe of a bucket while uploads wait out a back-off: answered or not.
void S3Probed(bool answered);
// One S3 request (`operation`: "PutObject", ...) and its time, and when it
// failed, S3's error code or the transport's reason (a bounded word).
void S3RequestTook(std::string_view operation, std::chrono::nanoseconds took);
void S3RequestFailed(std::string_view operation, std::string_view code);
// A spool entry that could not be read back as written, set aside in torn/.
inline void SpoolEntryTorn() {
  Service().spool_torn.Inc();
}
// A presign of a path whose pending marks could not be read.
inline void MarksUnreadable() {
  Service().marks_unreadable.Inc();
}
// A log line dropped because its queue was full.
inline void LogLineDropped(LogStream log) {
  Service().log_drops[static_cast<int>(log)]->Inc();
}
inline void UrlCacheLookup(CacheLookup outcome) {
  Service().lookups[static_cast<int>(outcome)]->Inc();
}
inline void RedisDeadlineHit() {
  Service().redis_deadline_hits.Inc();
}
// A Redis cache's breaker opened (calls fail at once) or closed again.
inline void RedisBreakerOpened() {
  Service().redis_breakers_open.Add(1);
}
inline void RedisBreakerClosed() {
  Service().redis_breakers_open.Sub(1);
}

// Adds the process metrics under their customary names: resident memory,
// threads, CPU seconds, open descriptors and start time.
void AddProcessMetrics(Registry& registry);

// Reads of /proc/self: resident set in bytes, thread count, open descriptors;
// -1 when unreadable.
std::int64_t ProcessResidentBytes();
std::int64_t ProcessThreads();
std::int64_t ProcessOpenDescriptors();
// User and system CPU time the process has used, in seconds.
double ProcessCpuSeconds();
// When the process started, in seconds since the Unix epoch; -1 when unknown.
double ProcessStartTime();

}  // namespace qel::metrics
