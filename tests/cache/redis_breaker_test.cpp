// A Redis that stops answering: the first call runs out of time and opens
// the cache's breaker; calls then fail at once, without going to Redis,
// while one "ping" a second checks it; the first answered ping closes the
// breaker. Shown with a fake Redis that hangs on demand, and with a real
// redis-server stopped with SIGSTOP and resumed with SIGCONT.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cache/impl/redis_cache.h"
#include "metrics/service_metrics.h"
#include "support/fake_redis.h"
#include "support/redis_server.h"
#include "sys/current_loop.h"

namespace qel::cache {
namespace {

using namespace std::chrono_literals;
using qel::testing::FakeRedis;
using Clock = std::chrono::steady_clock;

constexpr const char* kBreakerText = "redis paused after a call ran out of time";

std::int64_t BreakersOpen() {
  return metrics::Service().redis_breakers_open.Value();
}

double Millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

RedisOptions Quick(std::string address) {
  RedisOptions options;
  options.address = std::move(address);
  options.call_deadline = 300ms;
  return options;
}

// Gets `key` until it gives `value`, for at most `limit`; how long that
// took, or nothing.
std::optional<Clock::duration> UntilAnswered(redisCache& cache, const std::string& key,
                                             const std::string& value, std::chrono::seconds limit) {
  const auto start = Clock::now();
  while (Clock::now() - start < limit) {
    auto got = cache.Get(key);
    if (got.ok() && *got == value) return Clock::now() - start;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// While the breaker is open: `count` calls of every kind, each refused by
// the breaker (not by a deadline, which would say kTimeout).
void ExpectRefusedAtOnce(redisCache& cache, int count) {
  Clock::duration slowest{};
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    auto got = cache.Get("k");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code, ErrorCode::kUnavailable);
    EXPECT_EQ(got.error().message, kBreakerText);
    Status set = cache.Set("k", "v", 1h);
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().message, kBreakerText);
    slowest = std::max(slowest, Clock::now() - start);
  }
  std::printf("slowest refused get+set while open: %.2f ms\n", Millis(slowest));
}

TEST(RedisBreaker, OpensOnADeadlineMissRefusesAtOnceAndAProbeClosesIt) {
  FakeRedis fake({});
  ASSERT_TRUE(fake.ok());
  redisCache cache(Quick(fake.address()));
  ASSERT_TRUE(cache.Set("k", "v", 1h).ok());
  const std::int64_t open_before = BreakersOpen();

  fake.Hang(true);
  const auto first_start = Clock::now();
  auto first = cache.Get("k");
  const auto first_took = Clock::now() - first_start;
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().code, ErrorCode::kTimeout);
  EXPECT_EQ(BreakersOpen(), open_before + 1);
  std::printf("first call to a hung redis: %.1f ms (deadline 300 ms)\n", Millis(first_took));

  const int gets_before = fake.Received("GET") + fake.Received("SET");
  ExpectRefusedAtOnce(cache, 50);
  EXPECT_EQ(fake.Received("GET") + fake.Received("SET"), gets_before)
      << "calls went to redis while the breaker was open";

  // Probes go on while it hangs, about one a second, and fail.
  const int pings_before = fake.Received("PING");
  std::this_thread::sleep_for(2500ms);
  const int pings = fake.Received("PING") - pings_before;
  EXPECT_GE(pings, 1);
  EXPECT_LE(pings, 4);
  ExpectRefusedAtOnce(cache, 1);
  EXPECT_EQ(BreakersOpen(), open_before + 1);

  fake.Hang(false);
  auto back = UntilAnswered(cache, "k", "v", 10s);
  ASSERT_TRUE(back) << "the breaker never closed";
  std::printf("answers again %.0f ms after redis did\n", Millis(*back));
  EXPECT_EQ(BreakersOpen(), open_before);
  ASSERT_TRUE(cache.Set("k2", "v2", 1h).ok());
  EXPECT_EQ(*cache.Get("k2"), "v2");
}

// The deadline bounds the whole reply, not the pause between its bytes.
TEST(RedisBreaker, AReplyThatTricklesInRunsOutOfTime) {
  FakeRedis fake({FakeRedis::Part::kTrickle});
  ASSERT_TRUE(fake.ok());
  redisCache cache(Quick(fake.address()));
  auto got = cache.Get("k");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code, ErrorCode::kTimeout);
  // The next connection answers: the probe closes the breaker.
  Status set = Status::Ok();
  const auto start = Clock::now();
  do {
    set = cache.Set("k", "after", 1h);
    if (!set.ok()) std::this_thread::sleep_for(20ms);
  } while (!set.ok() && Clock::now() - start < 10s);
  ASSERT_TRUE(set.ok()) << set.error().message;
  EXPECT_EQ(*cache.Get("k"), "after");
  EXPECT_EQ(fake.connections(), 2);
}

// An event loop on a thread of its own, as the service's are.
class Loop {
 public:
  Loop()
      : thread_([this] {
          sys::current_loop = &loop_;
          loop_.run();
        }) {}
  ~Loop() {
    work_.reset();
    loop_.stop();
    thread_.join();
  }
  // GetAsync from this loop; its answer, or a time-out after 10 s.
  Result<std::string> Get(redisCache& cache, const std::string& key) {
    auto answer = std::make_shared<std::promise<Result<std::string>>>();
    auto got = answer->get_future();
    boost::asio::post(loop_, [&cache, key, answer] {
      cache.GetAsync(key, [answer](Result<std::string> r) { answer->set_value(std::move(r)); });
    });
    if (got.wait_for(10s) != std::future_status::ready)
      return Error{"no answer", ErrorCode::kTimeout};
    return got.get();
  }

 private:
  boost::asio::io_context loop_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      loop_.get_executor()};
  std::thread thread_;
};

// The breaker is the cache's, not a loop's: a miss on one loop refuses calls
// on every loop, the loops share one probe a second, and one answered probe
// opens the way for all.
TEST(RedisBreaker, LoopsShareOneBreakerAndOneProbeASecond) {
  FakeRedis fake({});
  ASSERT_TRUE(fake.ok());
  redisCache cache(Quick(fake.address()));
  ASSERT_TRUE(cache.Set("k", "v", 1h).ok());
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < 4; ++i) loops.push_back(std::make_unique<Loop>());
  for (auto& loop : loops) ASSERT_EQ(*loop->Get(cache, "k"), "v");

  fake.Hang(true);
  auto first = loops[0]->Get(cache, "k");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().code, ErrorCode::kTimeout);
  const int pings_before = fake.Received("PING");
  const auto start = Clock::now();
  int rounds = 0;
  // Every loop keeps calling (and so keeps offering probes) for 3 s.
  while (Clock::now() - start < 3s) {
    for (auto& loop : loops) {
      auto got = loop->Get(cache, "k");
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, kBreakerText);
    }
    ++rounds;
    std::this_thread::sleep_for(10ms);
  }
  const int pings = fake.Received("PING") - pings_before;
  std::printf("%d rounds of 4 refused calls, %d probes in 3 s\n", rounds, pings);
  EXPECT_GE(pings, 2);
  EXPECT_LE(pings, 4) << "one probe a second for the cache, not one per loop";

  fake.Hang(false);
  for (auto& loop : loops) {
    bool answered = false;
    for (int i = 0; i < 250 && !answered; ++i) {
      auto got = loop->Get(cache, "k");
      answered = got.ok() && *got == "v";
      if (!answered) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(answered);
  }
}

// Resumes the stopped server whatever the test's outcome.
class Resume {
 public:
  explicit Resume(pid_t pid) : pid_(pid) {}
  ~Resume() { ::kill(pid_, SIGCONT); }

 private:
  pid_t pid_;
};

TEST(RedisBreaker, ARealServerStoppedAndResumed) {
  testing::RedisServer server;
  ASSERT_TRUE(server.running()) << server.Output();
  const pid_t pid = server.pid();
  ASSERT_GT(pid, 0);
  redisCache cache(Quick(server.address()));
  ASSERT_TRUE(cache.Set("k", "v", 1h).ok());
  const std::int64_t open_before = BreakersOpen();

  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  Resume resume(pid);
  auto first = cache.Get("k");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().code, ErrorCode::kTimeout);
  EXPECT_EQ(BreakersOpen(), open_before + 1);
  ExpectRefusedAtOnce(cache, 20);
  std::this_thread::sleep_for(1500ms);  // a probe or two go unanswered
  ExpectRefusedAtOnce(cache, 1);

  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  auto back = UntilAnswered(cache, "k", "v", 10s);
  ASSERT_TRUE(back) << "the breaker never closed";
  std::printf("answers again %.0f ms after SIGCONT\n", Millis(*back));
  EXPECT_EQ(BreakersOpen(), open_before);
}

}  // namespace
}  // namespace qel::cache
