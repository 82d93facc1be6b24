// A Redis that is out of step with the cache (replies no command asked for,
// a reply that never ends, a value far larger than any URL): the connection
// is closed with one service-log line, the call in hand fails or misses, and
// the next call works on a new connection. Faults no real server makes come
// from a fake one; a large value from a real redis-server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "cache/impl/redis_cache.h"
#include "log/service_log.h"
#include "support/fake_redis.h"
#include "support/redis_server.h"

namespace qel::cache {
namespace {

using namespace std::chrono_literals;
using qel::testing::FakeRedis;
using Part = FakeRedis::Part;

// The service log's lines while it lives.
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) { log::SetOutputFd(::fileno(file_)); }
  ~LogCapture() {
    log::SetOutputFd(2);
    std::fclose(file_);
  }
  std::vector<std::string> Lines() {
    log::Flush();
    std::fflush(file_);
    std::vector<std::string> lines;
    std::string text;
    char buffer[4096];
    ::lseek(::fileno(file_), 0, SEEK_SET);
    for (ssize_t n; (n = ::read(::fileno(file_), buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(text.substr(at, end - at));
    return lines;
  }
  int Count(const std::string& part) {
    int n = 0;
    for (const auto& line : Lines()) n += line.find(part) != std::string::npos;
    return n;
  }

 private:
  std::FILE* file_;
};

// A short value as it is, a long one by its size; "(miss)" or "(failed)".
std::string Outcome(const Result<std::string>& got) {
  if (got.ok()) return got->size() <= 64 ? *got : "(" + std::to_string(got->size()) + " bytes)";
  return got.error().code == ErrorCode::kNotFound ? "(miss)" : "(failed)";
}

TEST(RedisCacheOutOfStep, UnaskedRepliesCloseTheConnectionAndTheNextCallWorks) {
  struct Case {
    const char* name;
    Part part;
    std::string unasked;  // empty: a stream of "+OK"
    std::string first;    // what the first Get gives
  };
  const Case cases[] = {
      // The first "+OK" is taken for the get's answer: of the wrong shape.
      {"a stream of +OK from the start", Part::kUnaskedAtOnce, "", "(failed)"},
      {"a stream of +OK after an answer", Part::kUnaskedAfterReply, "", "(miss)"},
      {"a string after an answer", Part::kUnaskedAfterReply, "$5\r\nstray\r\n", "(miss)"},
      {"an array after an answer", Part::kUnaskedAfterReply, "*2\r\n:1\r\n$-1\r\n", "(miss)"},
      {"an error after an answer", Part::kUnaskedAfterReply, "-ERR stray\r\n", "(miss)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRedis fake({c.part}, c.unasked);
    ASSERT_TRUE(fake.ok());
    LogCapture log;
    RedisOptions options;
    options.address = fake.address();
    redisCache cache(options);
    EXPECT_EQ(Outcome(cache.Get("k")), c.first);
    // As with Redis away, the cache goes on; then it reconnects.
    ASSERT_TRUE(cache.Set("k", "after", 1h).ok());
    EXPECT_EQ(Outcome(cache.Get("k")), "after");
    EXPECT_EQ(fake.connections(), 2);
    EXPECT_EQ(log.Count("redis sent a reply no command asked for; connection closed"), 1);
    EXPECT_EQ(log.Lines().size(), 1u);
  }
}

TEST(RedisCacheOutOfStep, AReplyThatNeverEndsIsCutOffAfter64KiB) {
  FakeRedis fake({Part::kEndless});
  ASSERT_TRUE(fake.ok());
  LogCapture log;
  RedisOptions options;
  options.address = fake.address();
  options.call_deadline = 20s;  // only the size bound can end it early
  redisCache cache(options);
  EXPECT_EQ(Outcome(cache.Get("k")), "(miss)");
  const std::uint64_t written = fake.EndlessBytes(20s);
  EXPECT_GT(written, 64u << 10);
  // What the kernel's buffers took, and no more: the client stopped reading.
  EXPECT_LT(written, 16u << 20);
  RecordProperty("bytes_written_before_the_close", std::to_string(written));
  EXPECT_EQ(log.Count("redis reply over 64 KiB; connection closed"), 1);
  ASSERT_TRUE(cache.Set("k", "after", 1h).ok());
  EXPECT_EQ(Outcome(cache.Get("k")), "after");
  EXPECT_EQ(fake.connections(), 2);
}

TEST(RedisCacheOutOfStep, AValueOver64KiBIsAMissAndTheNextCallWorks) {
  testing::RedisServer server;
  ASSERT_TRUE(server.running()) << server.Output();
  LogCapture log;
  RedisOptions options;
  options.address = server.address();
  redisCache cache(options);
  ASSERT_TRUE(cache.Set("small", "a URL", 1h).ok());
  struct Case {
    std::size_t size;
    bool hit;
  };
  // 65537 bytes can come whole in one read; the larger ones span many.
  const Case cases[] = {{65536, true}, {65537, false}, {80000, false}, {3 << 20, false}};
  int misses = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string value(c.size, 'v');
    ASSERT_TRUE(cache.Set("large", value, 1h).ok()) << "writes are not bounded";
    auto got = cache.Get("large");
    if (!c.hit) ++misses;
    EXPECT_EQ(Outcome(got), c.hit ? "(" + std::to_string(c.size) + " bytes)" : "(miss)");
    EXPECT_EQ(Outcome(cache.Get("small")), "a URL") << "the next call works";
  }
  // In one "mget", the call as a whole misses.
  std::promise<std::vector<Result<std::string>>> many;
  cache.GetManyAsync({"small", "large"}, [&](auto got) { many.set_value(std::move(got)); });
  auto got = many.get_future().get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Outcome(got[0]), "(miss)");
  EXPECT_EQ(Outcome(got[1]), "(miss)");
  EXPECT_EQ(Outcome(cache.Get("small")), "a URL");
  // One line per spell, not one per connection.
  EXPECT_EQ(log.Count("redis reply over 64 KiB; connection closed"), 1);
  EXPECT_GT(misses, 1);
}

}  // namespace
}  // namespace qel::cache
