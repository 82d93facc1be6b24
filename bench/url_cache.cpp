// The in-memory URL cache under the two loads that matter: memory for many
// distinct paths, and the cost of a Get on the request path.
//   bench_url_cache paths [COUNT] [SECONDS]
//     Sets COUNT random paths (default 6000000; about 40 bytes each, with a
//     presigned URL of about 420 bytes as the value) through the cache the
//     service builds (URL_CACHE_MAX_BYTES applies), stopping after SECONDS
//     (default 120). Prints "sets=N rss_before_kib=N rss_after_kib=N".
//   bench_url_cache gets [THREADS] [COUNT] [SECONDS]
//     THREADS callers (default 8) Get from 10000 cached keys until COUNT
//     Gets are done in all (default 20000000) or SECONDS have passed
//     (default 20). Every answer must hit; the program fails otherwise.
//     Prints "gets_per_second=N".

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cache/impl/in_mem_cache.h"

namespace {

using namespace std::chrono;

long RssKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

std::string RandomPath(std::mt19937_64& rng) {
  static const char kHex[] = "0123456789abcdef";
  std::string path = "uploads/";
  for (int i = 0; i < 28; ++i) path.push_back(kHex[rng() % 16]);
  return path + ".png";
}

std::string UrlFor(const std::string& path) {
  return "https://bucket.s3.eu-west-1.amazonaws.com/" + path +
         "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAEXAMPLE%2F20260101%2Feu-west-1"
         "%2Fs3%2Faws4_request&X-Amz-Date=20260101T000000Z&X-Amz-Expires=3600&X-Amz-"
         "SignedHeaders=host&X-Amz-Signature=" +
         std::string(64, 'f') + "&pad=" + std::string(120, 'p');
}

int Paths(long long count, int seconds_limit) {
  auto cache = qel::cache::newInMemCache();
  std::mt19937_64 rng(42);
  const long before = RssKib();
  const auto deadline = steady_clock::now() + seconds(seconds_limit);
  long long sets = 0;
  for (; sets < count; ++sets) {
    if ((sets & 0xffff) == 0 && steady_clock::now() > deadline) break;
    std::string path = RandomPath(rng);
    if (!cache->Set(path, UrlFor(path), hours(1)).ok()) return 1;
  }
  std::printf("sets=%lld rss_before_kib=%ld rss_after_kib=%ld\n", sets, before, RssKib());
  return 0;
}

int Gets(int threads, long long count, int seconds_limit) {
  auto cache = qel::cache::newInMemCache();
  std::vector<std::string> keys;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 10000; ++i) {
    keys.push_back(RandomPath(rng));
    if (!cache->Set(keys.back(), UrlFor(keys.back()), hours(1)).ok()) return 1;
  }
  std::atomic<long long> done{0};
  std::atomic<bool> missed{false};
  const auto start = steady_clock::now();
  const auto deadline = start + seconds(seconds_limit);
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&, t] {
      size_t i = static_cast<size_t>(t) * 7919;
      while (done.fetch_add(64, std::memory_order_relaxed) < count) {
        for (int n = 0; n < 64; ++n, i += 104729)
          if (!cache->Get(keys[i % keys.size()]).ok()) missed = true;
        if (steady_clock::now() > deadline) break;
      }
    });
  }
  for (auto& c : callers) c.join();
  const double elapsed = duration<double>(steady_clock::now() - start).count();
  if (missed) {
    std::fprintf(stderr, "a Get missed a key set before the run\n");
    return 1;
  }
  const long long total = std::min<long long>(done.load(), count);
  std::printf("gets_per_second=%.0f threads=%d\n", total / elapsed, threads);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "paths") == 0) {
    long long count = argc > 2 ? std::atoll(argv[2]) : 6'000'000;
    int secs = argc > 3 ? std::atoi(argv[3]) : 120;
    if (count <= 0 || secs <= 0) return 2;
    return Paths(count, secs);
  }
  if (argc >= 2 && std::strcmp(argv[1], "gets") == 0) {
    int threads = argc > 2 ? std::atoi(argv[2]) : 8;
    long long count = argc > 3 ? std::atoll(argv[3]) : 20'000'000;
    int secs = argc > 4 ? std::atoi(argv[4]) : 20;
    if (threads <= 0 || count <= 0 || secs <= 0) return 2;
    return Gets(threads, count, secs);
  }
  std::fprintf(stderr, "usage: %s paths [COUNT] [SECONDS] | gets [THREADS] [COUNT] [SECONDS]\n",
               argv[0]);
  return 2;
}
