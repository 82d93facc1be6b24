// Cost of counting one request (RouteMetrics::Record: a histogram observation
// and a per-status counter) from several threads at once, against the same
// route and status, the worst case for shared cache lines.
//   build/bench_metrics_record [threads] [calls per thread]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "metrics/service_metrics.h"

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 4;
  const long calls = argc > 2 ? std::atol(argv[2]) : 5000000;
  auto& service = qel::metrics::Service();
  qel::metrics::RouteMetrics route(service.http_requests, service.http_durations, "/get");
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (long i = 0; i < calls; ++i) route.Record(200, std::chrono::microseconds(40 + i % 64));
    });
  for (auto& w : workers) w.join();
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d threads x %ld records: %.1f ns per record per thread\n", threads, calls,
              ns / static_cast<double>(calls));
  return 0;
}
