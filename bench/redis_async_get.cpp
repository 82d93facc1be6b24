// GetAsync rate of the Redis URL cache on event loops, as the HTTP server
// calls it: LOOPS loop threads (default 4), each keeping CONCURRENT gets of
// one key in flight (default 64: a new one as each answer comes), until
// COUNT gets are answered in all (default 400000) or SECONDS have passed
// (default 20). Then the latency of the blocking Get, one caller without a
// loop, over 2000 calls. Every answer must be the value set before the run;
// the program fails otherwise. Prints "gets_per_second=N" and
// "sync_get_us median=N p99=N max=N".
//   bench_redis_async_get ADDRESS [LOOPS] [CONCURRENT] [COUNT] [SECONDS]
// ADDRESS is what REDIS_URL would hold (host:port or a socket path). The key
// is the one `redis-benchmark -t get` reads, so both read the same value.

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache/impl/redis_cache.h"
#include "sys/current_loop.h"

namespace {

using namespace std::chrono;
namespace asio = boost::asio;

struct Loop {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ADDRESS [LOOPS] [CONCURRENT] [COUNT] [SECONDS]\n", argv[0]);
    return 2;
  }
  qel::cache::RedisOptions options;
  options.address = argv[1];
  const int loops = argc > 2 ? std::atoi(argv[2]) : 4;
  const int concurrent = argc > 3 ? std::atoi(argv[3]) : 64;
  const long long count = argc > 4 ? std::atoll(argv[4]) : 400'000;
  const int seconds_limit = argc > 5 ? std::atoi(argv[5]) : 20;
  if (loops <= 0 || concurrent <= 0 || count <= 0 || seconds_limit <= 0) {
    std::fprintf(stderr, "%s: LOOPS, CONCURRENT, COUNT and SECONDS must be positive\n", argv[0]);
    return 2;
  }

  qel::cache::redisCache cache(options);
  const std::string key = "key:__rand_int__";
  const std::string value =
      "https://bucket.s3.eu-west-1.amazonaws.com/bench/redis_get/key.png?X-Amz-Algorithm=AWS4-"
      "HMAC-SHA256&X-Amz-Expires=3600&X-Amz-Signature=" +
      std::string(64, 'f');
  if (auto set = cache.Set(key, value, hours(1)); !set.ok()) {
    std::fprintf(stderr, "%s: set failed: %s\n", argv[0], set.error().message.c_str());
    return 1;
  }

  std::vector<std::unique_ptr<Loop>> threads;
  for (int l = 0; l < loops; ++l) {
    auto loop = std::make_unique<Loop>();
    asio::io_context* context = &loop->context;
    loop->thread = std::thread([context] {
      qel::sys::current_loop = context;
      context->run();
    });
    threads.push_back(std::move(loop));
  }

  // Warm-up: every loop opens its connection.
  {
    std::mutex mutex;
    std::condition_variable all_in;
    int left = loops;
    for (auto& loop : threads)
      asio::post(loop->context, [&] {
        cache.GetAsync(key, [&](qel::Result<std::string>) {
          std::lock_guard<std::mutex> lock(mutex);
          if (--left == 0) all_in.notify_one();
        });
      });
    std::unique_lock<std::mutex> lock(mutex);
    if (!all_in.wait_for(lock, seconds(5), [&] { return left == 0; })) {
      std::fprintf(stderr, "%s: warm-up got no answer\n", argv[0]);
      return 1;
    }
  }

  std::atomic<long long> issued{0}, answered{0}, failed{0}, wrong{0};
  std::mutex mutex;
  std::condition_variable finished;
  int chains_left = loops * concurrent;
  const auto start = steady_clock::now();
  const auto stop_at = start + seconds(seconds_limit);
  // A chain keeps one get in flight on its loop until the work is done.
  std::function<void()> next = [&] {
    if (issued.fetch_add(1, std::memory_order_relaxed) >= count || steady_clock::now() >= stop_at) {
      std::lock_guard<std::mutex> lock(mutex);
      if (--chains_left == 0) finished.notify_one();
      return;
    }
    cache.GetAsync(key, [&](qel::Result<std::string> got) {
      if (!got.ok())
        failed.fetch_add(1, std::memory_order_relaxed);
      else if (*got != value)
        wrong.fetch_add(1, std::memory_order_relaxed);
      answered.fetch_add(1, std::memory_order_relaxed);
      next();
    });
  };
  for (auto& loop : threads)
    asio::post(loop->context, [&] {
      for (int c = 0; c < concurrent; ++c) next();
    });
  {
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait_until(lock, stop_at + seconds(5), [&] { return chains_left == 0; });
  }
  const double secs = duration<double>(steady_clock::now() - start).count();
  for (auto& loop : threads) {
    loop->work.reset();
    loop->context.stop();  // the connections' read waits would keep it running
    loop->thread.join();
  }

  // The blocking Get, as a worker thread calls it.
  std::vector<long long> us;
  for (int i = 0; i < 2000; ++i) {
    const auto t0 = steady_clock::now();
    auto got = cache.Get(key);
    us.push_back(duration_cast<microseconds>(steady_clock::now() - t0).count());
    if (!got.ok())
      ++failed;
    else if (*got != value)
      ++wrong;
  }
  std::sort(us.begin(), us.end());

  std::printf("loops=%d concurrent=%d gets=%lld seconds=%.3f\n", loops, concurrent, answered.load(),
              secs);
  if (failed > 0 || wrong > 0) {
    std::fprintf(stderr, "%s: %lld failed and %lld wrong answers\n", argv[0], failed.load(),
                 wrong.load());
    return 1;
  }
  std::printf("gets_per_second=%.0f\n", answered.load() / secs);
  std::printf("sync_get_us median=%lld p99=%lld max=%lld\n", us[us.size() / 2],
              us[us.size() * 99 / 100], us.back());
  return 0;
}
