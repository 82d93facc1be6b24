/*
 * Builds a redis::Command for each cache call and hands it to redis::Submit on an event loop.
 * Async calls submit directly when the calling thread has a loop; otherwise they are posted to a
 * loop thread owned by the cache. Blocking calls are posted to that thread too, and wait on an
 * Answer that the command's callback fills. Posted work holds its own reference to the shared
 * state, and the destructor joins the thread before closing what other loops hold.
 */
#include "cache/impl/redis_cache.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <charconv>
#include <condition_variable>
#include <optional>
#include <thread>
#include <type_traits>

#include "sys/current_loop.h"

namespace qel::cache {
namespace {

namespace asio = boost::asio;
using redis::Clock;

// A blocking caller waits for its loop's answer for this long past its
// deadline, by which the loop has always answered unless it is stuck.
constexpr std::chrono::milliseconds kAnswerGrace{100};

// Relaxed order is enough: callers need distinct numbers, and no other data is published through
// the counter.
std::uint64_t NextCacheId() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The answer to one blocking call, handed from the loop to the caller.
template <typename T>
class Answer {
 public:
  void Put(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_.emplace(std::move(value));
    ready_.notify_one();
  }
  // The answer, or a time-out once `until` has passed without one.
  T Take(Clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers an answer put before the wait began as well as spurious wake-ups.
    ready_.wait_until(lock, until, [&] { return value_.has_value(); });
    if (!value_) return Error{"redis call timed out", ErrorCode::kTimeout};
    // Moves the answer out, so Take is good for one call.
    return std::move(*value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> value_;
};

}  // namespace

struct redisCache::OwnLoop {
  asio::io_context loop{1};
  // Keeps run() from returning while no command is pending; declared after `loop` because it is
  // built from its executor.
  asio::executor_work_guard<asio::io_context::executor_type> work{loop.get_executor()};
  std::thread thread;
};

redisCache::redisCache(RedisOptions options)
    : shared_(std::make_shared<redis::Shared>(NextCacheId(), std::move(options))) {}

redisCache::~redisCache() {
  // Null when no call ever needed the cache's own loop.
  if (own_) {
    own_->work.reset();
    own_->loop.stop();
    // stop() makes run() return without draining the queue; the join must come before the reset,
    // or the thread would still be using a destroyed loop.
    own_->thread.join();
    own_.reset();  // its connections close with it
  }
  redis::CloseEverywhere(*shared_);
}

redisCache::OwnLoop& redisCache::Own() {
  // Concurrent first callers block here until the thread exists, so `own_` can be read afterwards
  // without a lock.
  std::call_once(started_, [this] {
    own_ = std::make_unique<OwnLoop>();
    asio::io_context* loop = &own_->loop;
    own_->thread = std::thread([loop] {
      // Marks this thread as having a loop, so a call made from a callback here submits directly
      // in Run and is recognised in RunAndWait.
      sys::current_loop = loop;
      loop->run();
    });
  });
  return *own_;
}

void redisCache::Run(redis::Command command) {
  if (asio::io_context* loop = sys::CurrentLoop()) {
    redis::Submit(*loop, shared_, std::move(command));
    return;
  }
  asio::io_context& own = Own().loop;
  asio::post(own, [&own, shared = shared_, command = std::move(command)]() mutable {
    redis::Submit(own, shared, std::move(command));
  });
}

redis::Command redisCache::GetCommand(std::string_view key) const {
  redis::Command command;
  command.op = redis::Command::Op::kGet;
  command.key = key;
  // Fixed when the command is built, so time spent queued for a loop counts against it.
  command.deadline = Clock::now() + shared_->options.call_deadline;
  return command;
}

redis::Command redisCache::SetCommand(std::string_view key, std::string_view value,
                                      std::chrono::nanoseconds expiration) const {
  using namespace std::chrono;
  redis::Command command;
  command.op = redis::Command::Op::kSet;
  command.deadline = Clock::now() + shared_->options.call_deadline;
  command.key = key;
  command.value = value;
  if (expiration > nanoseconds::zero()) {
    long long count;
    // 90 s gives "ex" 90; 1500 ms leaves a remainder and gives "px" 1500; 300 us truncates to 0 ms
    // and is raised to 1, since Redis rejects a zero expiry.
    if (expiration >= seconds(1) && expiration % seconds(1) == nanoseconds::zero()) {
      command.unit = "ex";
      count = duration_cast<seconds>(expiration).count();
    } else {
      command.unit = "px";
      count = std::max<long long>(1, duration_cast<milliseconds>(expiration).count());
    }
    // Room for any long long (at most 20 characters), so to_chars cannot fail and its end pointer
    // bounds the text.
    char digits[24];
    command.amount.assign(digits, std::to_chars(digits, digits + sizeof(digits), count).ptr);
  }
  return command;
}

template <typename T>
T redisCache::RunAndWait(redis::Command command) {
  OwnLoop& own = Own();
  // Waiting here for our own loop would wait for ever.
  if (sys::CurrentLoop() == &own.loop)
    return Error{"redis cache: a blocking call on its own loop", ErrorCode::kInvalidArgument};
  // Read before the command is moved away below. A one-second call deadline makes the wait end 1.1
  // s after the command was built.
  const auto until = command.deadline + kAnswerGrace;
  // Shared with the callback, because the caller may time out and leave before a late Put arrives.
  auto answer = std::make_shared<Answer<T>>();
  auto put = [answer](T outcome) { answer->Put(std::move(outcome)); };
  if constexpr (std::is_same_v<T, Status>)
    command.set = std::move(put);
  else
    command.got = std::move(put);
  asio::post(own.loop, [&own, shared = shared_, command = std::move(command)]() mutable {
    redis::Submit(own.loop, shared, std::move(command));
  });
  return answer->Take(until);
}

Result<std::string> redisCache::Get(std::string_view key) {
  return RunAndWait<Result<std::string>>(GetCommand(key));
}

Status redisCache::Set(std::string_view key, std::string_view value,
                       std::chrono::nanoseconds expiration) {
  return RunAndWait<Status>(SetCommand(key, value, expiration));
}

void redisCache::GetAsync(std::string_view key, GetCallback done) {
  redis::Command command = GetCommand(key);
  command.got = std::move(done);
  Run(std::move(command));
}

void redisCache::GetManyAsync(std::vector<std::string> keys, GetManyCallback done) {
  // Here `done` runs on the calling thread, before this function returns.
  if (keys.empty()) return done({});  // "mget" needs a key
  redis::Command command;
  command.op = redis::Command::Op::kGetMany;
  command.keys = std::move(keys);
  command.deadline = Clock::now() + shared_->options.call_deadline;
  command.got_many = std::move(done);
  Run(std::move(command));
}

void redisCache::SetAsync(std::string_view key, std::string_view value,
                          std::chrono::nanoseconds expiration) {
  // No callback is attached, so the caller never learns whether the write succeeded.
  Run(SetCommand(key, value, expiration));
}

std::unique_ptr<Manager> newRedisCache(RedisOptions options) {
  return std::make_unique<redisCache>(std::move(options));
}

}  // namespace qel::cache
