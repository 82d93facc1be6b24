// Get rate of the Redis URL cache: THREADS callers (default 64) share one
// cache, as the service's request threads do, and call Get on one key until
// COUNT calls are done in all (default 200000) or SECONDS have passed
// (default 20). Every answer must be the value set before the run; the
// program fails otherwise. Prints "gets_per_second=N" and the number of
// connections the callers share (blocking calls all go through the cache's
// own loop).
//   bench_redis_get ADDRESS [THREADS] [COUNT] [SECONDS]
// ADDRESS is what REDIS_URL would hold (host:port or a socket path).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cache/impl/redis_cache.h"

int main(int argc, char** argv) {
  using namespace std::chrono;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ADDRESS [THREADS] [COUNT] [SECONDS]\n", argv[0]);
    return 2;
  }
  qel::cache::RedisOptions options;
  options.address = argv[1];
  const int threads = argc > 2 ? std::atoi(argv[2]) : 64;
  const long long count = argc > 3 ? std::atoll(argv[3]) : 200'000;
  const int seconds_limit = argc > 4 ? std::atoi(argv[4]) : 20;
  if (threads <= 0 || count <= 0 || seconds_limit <= 0) {
    std::fprintf(stderr, "%s: THREADS, COUNT and SECONDS must be positive\n", argv[0]);
    return 2;
  }

  qel::cache::redisCache cache(options);
  const std::string key = "bench/redis_get/key.png";
  const std::string value =
      "https://bucket.s3.eu-west-1.amazonaws.com/bench/redis_get/key.png?X-Amz-Algorithm=AWS4-"
      "HMAC-SHA256&X-Amz-Expires=3600&X-Amz-Signature=" +
      std::string(64, 'f');
  if (auto set = cache.Set(key, value, hours(1)); !set.ok()) {
    std::fprintf(stderr, "%s: set failed: %s\n", argv[0], set.error().message.c_str());
    return 1;
  }

  std::atomic<long long> issued{0}, done{0}, failed{0}, wrong{0};
  const auto start = steady_clock::now();
  const auto stop_at = start + seconds(seconds_limit);
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&] {
      for (long long mine = 1; issued.fetch_add(1, std::memory_order_relaxed) < count; ++mine) {
        auto got = cache.Get(key);
        if (!got.ok())
          failed.fetch_add(1, std::memory_order_relaxed);
        else if (*got != value)
          wrong.fetch_add(1, std::memory_order_relaxed);
        done.fetch_add(1, std::memory_order_relaxed);
        if (mine % 256 == 0 && steady_clock::now() >= stop_at) break;
      }
    });
  }
  for (auto& t : callers) t.join();
  const double secs = duration<double>(steady_clock::now() - start).count();

  std::printf("threads=%d pool=%d gets=%lld seconds=%.3f\n", threads,
              qel::cache::redisCache::kConnectionsPerLoop, done.load(), secs);
  if (failed > 0 || wrong > 0) {
    std::fprintf(stderr, "%s: %lld failed and %lld wrong answers\n", argv[0], failed.load(),
                 wrong.load());
    return 1;
  }
  std::printf("gets_per_second=%.0f\n", done.load() / secs);
  return 0;
}
