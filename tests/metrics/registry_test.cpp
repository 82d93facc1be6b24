/*
 * Checks the metrics registry and the service's own metrics through the text they expose. That
 * text is fed to the Python Prometheus client's parser, and the rows it reads back are compared,
 * so the tests depend on what a scraper would understand and not on exact formatting. Other tests
 * read counters and process figures directly, including after updates from several threads. The
 * service tests share one process-wide registry, so what one test records stays visible to later
 * ones.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics/service_metrics.h"

namespace qel::metrics {
namespace {

// Parses `text` with the Prometheus client's own parser and gives what it
// read as "name{labels} value" lines in a stable order, or the parser's
// complaint.
std::string ParseWithPrometheus(const std::string& text) {
  char dir[] = "/tmp/qel-metrics-XXXXXX";
  if (!mkdtemp(dir)) return "mkdtemp failed";
  const std::string in = std::string(dir) + "/in.txt", out = std::string(dir) + "/out.txt";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // Python opens it.
  std::ofstream(in, std::ios::binary) << text;
  // Label values and numbers are printed with %r, which escapes a newline inside a label and so
  // keeps each sample on one row. Sorting the rows makes the result independent of the order of
  // exposition.
  const std::string script =
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "rows = []\n"
      "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
      "    for s in f.samples:\n"
      "        labels = ','.join('%s=%r' % kv for kv in sorted(s.labels.items()))\n"
      "        rows.append('%s %s{%s} %r' % (f.type, s.name, labels, s.value))\n"
      "print('\\n'.join(sorted(rows)))\n";
  const std::string py = std::string(dir) + "/parse.py";
  std::ofstream(py) << script;
  // Errors go to the same file as the output, so a Python traceback, or a missing module, ends up
  // in the returned text.
  const std::string command = "/usr/bin/python3 " + py + " " + in + " > " + out + " 2>&1";
  const int rc = std::system(command.c_str());
  std::ifstream result(out);
  std::string parsed((std::istreambuf_iterator<char>(result)), std::istreambuf_iterator<char>());
  // The output has to be read into the string before this, as the folder holding it goes away
  // here.
  std::system(("rm -rf " + std::string(dir)).c_str());
  if (rc != 0) return "parser failed: " + parsed;
  return parsed;
}

// Buckets are cumulative in the exposition: 0.0625 and 0.125 make 2 at le=0.125, 0.5 makes 3 at
// le=1, and 7 is counted only under +Inf, making 4. The observed values are exact binary
// fractions, so their sum is exactly 7.6875.
TEST(RegistryTest, ExpositionIsWhatThePrometheusParserReads) {
  Registry registry;
  auto& requests =
      registry.AddCounter("t_requests_total", "Requests.\nBy route.", {"route", "status"});
  requests.With({"/get", "200"}).Inc(3);
  // A quote, a backslash and a newline in one label value: each has to be escaped in the
  // exposition for the parser to give the same value back.
  requests.With({"/odd \"path\"\\\n", "404"}).Inc();
  registry.AddGauge("t_open", "Open things.").With({}).Set(-2);
  auto& latency = registry.AddHistogram("t_seconds", "Latency.", {"route"}, {0.125, 1});
  auto& get = latency.With({"/get"});
  get.Observe(0.0625);
  get.Observe(0.125);  // on a bound: counted in that bucket
  get.Observe(0.5);
  get.Observe(7);
  registry.AddComputedGauge("t_computed", "Read at exposition.", [] { return 1.5; });
  registry.AddComputedCounter("t_used_seconds_total", "Read at exposition, only grows.",
                              [] { return 2.5; });

  const std::string parsed = ParseWithPrometheus(registry.Expose());
  // Rows are in plain text order, type first, so '+Inf' comes before the numeric bounds.
  const std::string want =
      "counter t_requests_total{route='/get',status='200'} 3.0\n"
      "counter t_requests_total{route='/odd \"path\"\\\\\\n',status='404'} 1.0\n"
      "counter t_used_seconds_total{} 2.5\n"
      "gauge t_computed{} 1.5\n"
      "gauge t_open{} -2.0\n"
      "histogram t_seconds_bucket{le='+Inf',route='/get'} 4.0\n"
      "histogram t_seconds_bucket{le='0.125',route='/get'} 2.0\n"
      "histogram t_seconds_bucket{le='1',route='/get'} 3.0\n"
      "histogram t_seconds_count{route='/get'} 4.0\n"
      "histogram t_seconds_sum{route='/get'} 7.6875\n";
  EXPECT_EQ(parsed, want);
}

// Eight threads of 100000 rounds make 800000 counts. Odd rounds observe 0.5, within the bound of
// 1, and even rounds observe 2, past it, so each bucket gets 400000; BucketCounts is per bucket,
// not cumulative as in the exposition. The sum is 400000 pairs of 2.5, and its partial sums are
// multiples of 0.5 that a double holds exactly, so the order of additions can't change it.
TEST(RegistryTest, CountsFromManyThreadsAreNotLost) {
  Registry registry;
  Counter& counter = registry.AddCounter("t_total", "t").With({});
  Histogram& histogram = registry.AddHistogram("t_h", "t", {}, {1}).With({});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) {
        counter.Inc();
        histogram.Observe(i % 2 ? 0.5 : 2);
      }
    });
  // The exact totals hold only once all the threads have finished.
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.Value(), 800000u);
  const auto buckets = histogram.BucketCounts();
  EXPECT_EQ(buckets[0], 400000u);
  EXPECT_EQ(buckets[1], 400000u);
  EXPECT_DOUBLE_EQ(histogram.Sum(), 400000 * 2.5);
}

// The process readings move with the process: descriptors it opens, CPU
// time it burns; it started before now and after the boot.
TEST(ServiceMetricsTest, ProcessReadingsFollowTheProcess) {
  const std::int64_t fds_before = ProcessOpenDescriptors();
  ASSERT_GE(fds_before, 3);
  std::vector<std::FILE*> files;
  // The files stay open until after the second count; closing them must bring the count back to
  // where it began.
  for (int i = 0; i < 5; ++i) files.push_back(std::fopen("/proc/self/stat", "r"));
  EXPECT_EQ(ProcessOpenDescriptors(), fds_before + 5);
  for (std::FILE* f : files) std::fclose(f);
  EXPECT_EQ(ProcessOpenDescriptors(), fds_before);

  const double cpu_before = ProcessCpuSeconds();
  // volatile keeps the compiler from dropping the loop, which has to burn real CPU time. The cap
  // on rounds ends it even if the CPU reading never moves, and the check after it then fails.
  volatile std::uint64_t sink = 0;
  for (std::uint64_t i = 0; i < 2'000'000'000 && ProcessCpuSeconds() < cpu_before + 0.05; ++i)
    sink = sink + i;
  EXPECT_GE(ProcessCpuSeconds(), cpu_before + 0.05);

  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double started = ProcessStartTime();
  EXPECT_LE(started, now + 1);
  // No test program runs for a day.
  EXPECT_GT(started, now - 86400);

  // Only the start of each row is matched, since the values differ from run to run.
  const std::string parsed = ParseWithPrometheus(Service().registry.Expose());
  for (const char* row : {"counter process_cpu_seconds_total{}", "gauge process_open_fds{}",
                          "gauge process_start_time_seconds{}", "gauge qel_build_info{"})
    EXPECT_NE(parsed.find(row), std::string::npos) << row << "\n" << parsed;
}

// The durations 2 ms and 0.1 ms fall within the 0.0025 s bucket and 3 ms does not, so that bucket
// reads 2 while the count over both statuses is 3. The hooks take no registry and record into the
// shared one, so the exact counts hold only if nothing in this process recorded the same events
// earlier.
TEST(ServiceMetricsTest, HooksShowUpInTheExposition) {
  ServiceMetrics& m = Service();
  RouteMetrics route(m.http_requests, m.http_durations, "/get");
  route.Record(200, std::chrono::milliseconds(2));
  route.Record(200, std::chrono::milliseconds(3));
  route.Record(404, std::chrono::microseconds(100));
  SaveRejected(SaveRejection::kBadBase64);
  UploadFailed("NoSuchBucket");
  UrlCacheLookup(CacheLookup::kHit);
  CountBytesOut(1024);
  PixelBudgetState(5000, 2);
  LogLineDropped(LogStream::kService);

  const std::string parsed = ParseWithPrometheus(m.registry.Expose());
  // The rows at 0.0 show that these reasons and logs are exposed before their first event. The
  // newline added to each row when searching makes the whole value match, not just its first
  // digits.
  for (const char* row : {
           "counter qel_http_requests_total{route='/get',status='200'} 2.0",
           "counter qel_http_requests_total{route='/get',status='404'} 1.0",
           "histogram qel_http_request_duration_seconds_count{route='/get'} 3.0",
           "histogram qel_http_request_duration_seconds_bucket{le='0.0025',route='/get'} 2.0",
           "counter qel_saves_rejected_total{reason='bad_base64'} 1.0",
           "counter qel_saves_rejected_total{reason='bad_json'} 0.0",
           "counter qel_s3_uploads_failed_total{reason='NoSuchBucket'} 1.0",
           "counter qel_url_cache_lookups_total{result='hit'} 1.0",
           "counter qel_http_sent_bytes_total{} 1024.0",
           "gauge qel_pixel_budget_in_use_pixels{} 5000.0",
           "gauge qel_pixel_budget_waiters{} 2.0",
           "counter qel_log_lines_dropped_total{log='service'} 1.0",
           "counter qel_log_lines_dropped_total{log='request'} 0.0",
       })
    EXPECT_NE(parsed.find(std::string(row) + "\n"), std::string::npos) << row << "\n" << parsed;
  // UploadFailed above left this at -1, the value that stands for a failed last upload.
  EXPECT_EQ(m.last_upload.load(), -1);
  EXPECT_GT(ProcessResidentBytes(), 0);
  EXPECT_GE(ProcessThreads(), 1);
}

}  // namespace
}  // namespace qel::metrics
