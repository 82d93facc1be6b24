/*
 * Defines the service's metrics and the functions that feed them, and reads process figures from
 * /proc and system calls. Constructing ServiceMetrics registers the families in the order they
 * will be exposed and looks up children whose labels are known beforehand, so that counting them
 * later needs no lookup. Other labels go through With() at the time of the event. Service() gives
 * the one shared instance, and the small reporting functions go through it. Values that can be
 * asked for at any moment are registered as callbacks and read during Expose.
 */
#include "metrics/service_metrics.h"

#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#ifndef QEL_VERSION
#define QEL_VERSION "unknown"
#endif
#ifndef QEL_BUILD_TYPE
#define QEL_BUILD_TYPE "unknown"
#endif
#if defined(__clang__)
// Tested before the other branch because clang defines __VERSION__ as well. The adjacent string
// literals join into one.
#define QEL_COMPILER "clang " __clang_version__
#else
#define QEL_COMPILER "gcc " __VERSION__
#endif

namespace qel::metrics {
namespace {

// A name's position is the value of its enumerator. The assertion catches a missing or surplus
// name but not a wrong order, so a new reason must be inserted at the same place in both.
constexpr const char* kRejectionNames[] = {"bad_json",        "bad_base64",   "not_an_image",
                                           "too_many_pixels", "path_refused", "body_too_large",
                                           "unauthorized"};
static_assert(std::size(kRejectionNames) == static_cast<int>(SaveRejection::kCount));

constexpr const char* kLookupNames[] = {"hit", "miss", "error"};
static_assert(std::size(kLookupNames) == static_cast<int>(CacheLookup::kCount));

constexpr const char* kLogNames[] = {"service", "request"};
static_assert(std::size(kLogNames) == static_cast<int>(LogStream::kCount));

}  // namespace

// duration_ is looked up with route_, so route_ must be declared before it in the class: members
// are initialised in declaration order, not in the order written here. The histogram child is
// found once and its reference kept, which spares Record a lookup under the family's mutex; the
// families must therefore outlive this object.
RouteMetrics::RouteMetrics(Family<Counter>& requests, Family<Histogram>& durations,
                           std::string route)
    : requests_(requests), route_(std::move(route)), duration_(durations.With({route_})) {}

// Keeps a table of counters by status, filled as statuses turn up. The first answer with a given
// status takes the family's mutex through With(); later ones read a pointer from the table and add
// to the counter.
void RouteMetrics::Record(int status, std::chrono::nanoseconds latency) {
  duration_.ObserveSeconds(latency);
  // A status outside the table shares slot 0 and is exposed as status "0", so the index stays
  // within bounds.
  if (status < 0 || status >= static_cast<int>(by_status_.size())) status = 0;
  // Pairs with the release store below: a thread that sees the pointer also sees the finished
  // counter behind it.
  Counter* counter = by_status_[status].load(std::memory_order_acquire);
  if (counter == nullptr) {
    // Two threads may both find the slot empty. With() gives them the same child, so the second
    // store writes the same pointer and no count is lost.
    counter = &requests_.With({route_, std::to_string(status)});
    by_status_[status].store(counter, std::memory_order_release);
  }
  counter->Inc();
}

// Families without labels are resolved to their single child here, so they are exposed as 0 before
// anything happens. Families with labels are kept as families and get children later. As members
// are initialised in declaration order, registry must be declared before the references taken from
// it, and the two HTTP families before unrouted.
ServiceMetrics::ServiceMetrics()
    : http_requests(registry.AddCounter("qel_http_requests_total",
                                        "Requests answered, by route and status (route "
                                        "\"other\": unknown paths, redirects, requests "
                                        "refused by the parser).",
                                        {"route", "status"})),
      http_durations(registry.AddHistogram("qel_http_request_duration_seconds",
                                           "Time from a request's head to its answer, by route.",
                                           {"route"}, DurationBuckets())),
      bytes_in(registry.AddCounter("qel_http_received_bytes_total", "Request body bytes received.")
                   .With({})),
      bytes_out(
          registry.AddCounter("qel_http_sent_bytes_total", "Response body bytes sent.").With({})),
      open_connections(
          registry.AddGauge("qel_http_open_connections", "Connections open on the public port.")
              .With({})),
      saves_rejected(registry.AddCounter("qel_saves_rejected_total",
                                         "Saves answered without storing, by reason.", {"reason"})),
      resize_seconds(registry
                         .AddHistogram("qel_resize_duration_seconds",
                                       "Time to decode, scale and encode one picture.", {},
                                       DurationBuckets())
                         .With({})),
      pixel_budget_in_use(
          registry.AddGauge("qel_pixel_budget_in_use_pixels", "Pixels of image work in progress.")
              .With({})),
      pixel_budget_waiters(
          registry
              .AddGauge("qel_pixel_budget_waiters", "Saves waiting for room in the pixel budget.")
              .With({})),
      s3_queue_depth(
          registry.AddGauge("qel_s3_upload_queue_depth", "Saves waiting for the S3 upload worker.")
              .With({})),
      pending_paths(
          registry
              .AddGauge("qel_pending_paths", "Paths whose accepted save is not yet in the store.")
              .With({})),
      uploads_done(
          registry.AddCounter("qel_s3_uploads_done_total", "Saves stored in S3.").With({})),
      uploads_superseded(registry
                             .AddCounter("qel_s3_uploads_superseded_total",
                                         "Saves not uploaded: S3 already held a newer save of "
                                         "their path.")
                             .With({})),
      uploads_failed(registry.AddCounter("qel_s3_uploads_failed_total",
                                         "Saves that S3 did not store, by reason.", {"reason"})),
      s3_retries(registry.AddCounter(
          "qel_s3_retries_total",
          "S3 uploads tried again after a failure that may pass, by reason (unavailable, "
          "timeout, throttled, 5xx, credentials, other), and ranges of a read asked again "
          "after their body broke off (broken_body).",
          {"reason"})),
      s3_probes(registry.AddCounter(
          "qel_s3_probes_total",
          "Probes of a bucket while uploads wait out a back-off, by result (answered, failed).",
          {"result"})),
      s3_durations(registry.AddHistogram("qel_s3_request_duration_seconds",
                                         "S3 requests by operation, answered or not.",
                                         {"operation"}, DurationBuckets())),
      s3_errors(registry.AddCounter(
          "qel_s3_errors_total",
          "S3 requests that failed, by operation and S3's error code (or timeout, connection, "
          "http_NNN without a code, other for a code not listed).",
          {"operation", "code"})),
      spool_torn(registry
                     .AddCounter("qel_spool_torn_total",
                                 "Spool entries that could not be read back as written, set "
                                 "aside in torn/.")
                     .With({})),
      marks_unreadable(registry
                           .AddCounter("qel_pending_marks_unreadable_total",
                                       "Presigns of a path whose pending marks (in Redis) could "
                                       "not be read.")
                           .With({})),
      url_cache(registry.AddCounter("qel_url_cache_lookups_total",
                                    "URL cache lookups, by result (hit, miss, error).",
                                    {"result"})),
      redis_deadline_hits(
          registry.AddCounter("qel_redis_deadline_hits_total", "Redis calls that ran out of time.")
              .With({})),
      redis_breakers_open(registry
                              .AddGauge("qel_redis_breaker_open",
                                        "1 while calls to Redis fail at once after one ran out "
                                        "of time, until Redis answers a probe again.")
                              .With({})),
      log_lines_dropped(registry.AddCounter(
          "qel_log_lines_dropped_total",
          "Log lines dropped because their reader fell behind, by log (service, request).",
          {"log"})),
      unrouted(http_requests, http_durations, "other") {
  // Making these children now puts them in the output at 0 from the start, so a rate over the
  // first event can be seen, and lets the arrays be indexed by enumerator without a lookup.
  for (int i = 0; i < static_cast<int>(SaveRejection::kCount); ++i)
    rejections[i] = &saves_rejected.With({kRejectionNames[i]});
  for (int i = 0; i < static_cast<int>(CacheLookup::kCount); ++i)
    lookups[i] = &url_cache.With({kLookupNames[i]});
  for (int i = 0; i < static_cast<int>(LogStream::kCount); ++i)
    log_drops[i] = &log_lines_dropped.With({kLogNames[i]});
  // The callback holds this, so the object must stay where it was built for as long as the
  // registry may be exposed. It reads one atomic and takes no lock, as callbacks under the
  // registry's lock must. A start time of 0 stands for "not retrying".
  registry.AddComputedGauge(
      "qel_s3_reachable",
      "0 while S3 uploads fail in ways that may pass (S3 away, slow or overloaded), else 1.",
      [this] { return s3_retrying_since_ms.load(std::memory_order_relaxed) == 0 ? 1.0 : 0.0; });
  registry.AddComputedGauge(
      "qel_s3_oldest_pending_seconds",
      "Age of the oldest accepted save not yet stored in S3 (0 when none).", [this] {
        // Loaded once, so that the test for 0 and the subtraction see the same value even if
        // another thread changes it in between.
        const std::int64_t oldest = s3_oldest_pending_ms.load(std::memory_order_relaxed);
        if (oldest == 0) return 0.0;
        // The stored time is compared with the system clock, in milliseconds since the epoch.
        const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        // The system clock can be set back, which would make the age negative; it is then shown as
        // 0. A save 1500 ms old gives 1.5.
        return std::max<std::int64_t>(0, now - oldest) / 1000.0;
      });
  // Which build this is, as labels on a constant 1.
  registry
      .AddGauge("qel_build_info", "The build: version, build type and compiler; always 1.",
                {"version", "build_type", "compiler"})
      .With({QEL_VERSION, QEL_BUILD_TYPE, QEL_COMPILER})
      .Set(1);
  AddProcessMetrics(registry);
}

// The first call builds the metrics, and threads that call meanwhile wait until it is done. The
// constructor must therefore not call Service(), directly or through the reporting functions
// below, as it would enter its own initialisation.
ServiceMetrics& Service() {
  // Never destroyed: components may still count while the process ends.
  static ServiceMetrics* metrics = new ServiceMetrics();
  return *metrics;
}

void UploadFailed(std::string_view reason) {
  // The reason becomes a label value, and each new one adds a child that lives as long as the
  // family. Reasons should come from a small fixed set, not from free text such as an error
  // message.
  Service().uploads_failed.With({reason.empty() ? std::string_view("unknown") : reason}).Inc();
  // -1 records that the latest upload outcome was a failure. The store is relaxed, so a reader may
  // see it before or after the count above.
  Service().last_upload.store(-1, std::memory_order_relaxed);
}

void S3Retried(std::string_view reason) {
  // An empty reason counts as "other" here, but as "unknown" in UploadFailed.
  Service().s3_retries.With({reason.empty() ? std::string_view("other") : reason}).Inc();
}

void S3Probed(bool answered) {
  Service().s3_probes.With({answered ? "answered" : "failed"}).Inc();
}

void S3RequestTook(std::string_view operation, std::chrono::nanoseconds took) {
  Service().s3_durations.With({operation}).ObserveSeconds(took);
}

void S3RequestFailed(std::string_view operation, std::string_view code) {
  // Values go by position and must follow the order in which the labels were declared: operation,
  // then code.
  Service().s3_errors.With({operation, code.empty() ? std::string_view("other") : code}).Inc();
}

// The first two fields of statm are the total and the resident size, both in pages. 5000 resident
// pages of 4096 bytes give 20480000 bytes. Returns -1 when the file cannot be read, which no real
// size can be.
std::int64_t ProcessResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long long size = 0, resident = 0;
  if (!(statm >> size >> resident)) return -1;
  return resident * static_cast<std::int64_t>(sysconf(_SC_PAGESIZE));
}

std::int64_t ProcessThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Searching backwards from position 0 matches only at the start of the line. The 8 characters
    // of the prefix are cut off, and stoll skips the blanks before the number.
    if (line.rfind("Threads:", 0) == 0) return std::stoll(line.substr(8));
  }
  return -1;
}

std::int64_t ProcessOpenDescriptors() {
  std::error_code ec;
  // With an error code the constructor reports failure instead of throwing, and the caller gets
  // -1.
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  if (ec) return -1;
  std::int64_t count = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return -1;
    ++count;
  }
  // The directory's own descriptor, open while it is read, is not one of the process's.
  return count > 0 ? count - 1 : 0;
}

double ProcessCpuSeconds() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  // Dividing by a double keeps the fraction: 2 s and 500000 µs give 2.5.
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double ProcessStartTime() {
  // The start in clock ticks after boot (field 22 of /proc/self/stat, after
  // the command name, which may itself hold spaces and parentheses), plus
  // the boot time (btime of /proc/stat).
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The last parenthesis ends the command name, even for a name such as "a) b"; splitting the line
  // at blanks from its start would miscount the fields there.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // What follows the name begins with field 3, the process state.
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Fields 3 to 21 come before the start time.
  for (int i = 3; i <= 21; ++i)
    if (!(fields >> field)) return -1;
  unsigned long long start_ticks = 0;
  if (!(fields >> start_ticks)) return -1;
  std::ifstream boot_file("/proc/stat");
  std::string line;
  while (std::getline(boot_file, line)) {
    if (line.rfind("btime ", 0) == 0) {
      // Ticks per second, needed to turn the start time into seconds. With 100 ticks, a start at
      // 12345 is 123.45 s after boot; with a boot time of 1700000000 the result is 1700000123.45.
      const long ticks = ::sysconf(_SC_CLK_TCK);
      if (ticks <= 0) return -1;
      return std::stod(line.substr(6)) + static_cast<double>(start_ticks) / ticks;
    }
  }
  return -1;
}

// The callbacks read afresh at each exposure, under the registry's lock, so they must stay short
// and not use the registry. A reading that failed is exposed as the -1 its function returns, or as
// 0 for the CPU time.
void AddProcessMetrics(Registry& registry) {
  registry.AddComputedGauge("process_resident_memory_bytes", "Resident memory of the process.",
                            [] { return static_cast<double>(ProcessResidentBytes()); });
  registry.AddComputedGauge("process_threads", "Threads of the process.",
                            [] { return static_cast<double>(ProcessThreads()); });
  registry.AddComputedCounter("process_cpu_seconds_total",
                              "User and system CPU time of the process, in seconds.",
                              ProcessCpuSeconds);
  registry.AddComputedGauge("process_open_fds", "Open file descriptors of the process.",
                            [] { return static_cast<double>(ProcessOpenDescriptors()); });
  // Read once: it does not change.
  const double started = ProcessStartTime();
  // Captured by value, because the local variable is gone by the time the gauge is read.
  registry.AddComputedGauge("process_start_time_seconds",
                            "Start of the process, in seconds since the Unix epoch.",
                            [started] { return started; });
}

}  // namespace qel::metrics
