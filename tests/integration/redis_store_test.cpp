// PROFILE=legacy,s3,redis end to end: presigned URLs go to a real
// redis-server, where a second instance of the service finds them, and a
// Redis outage only costs fresh signing.

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "integration/service.h"
#include "support/fake_redis.h"
#include "support/redis_server.h"
#include "support/s3_peer.h"
#include "support/wall_clock.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;

// A plain hiredis connection of the test's own, to look at what the service stored.
class RedisPeek {
 public:
  RedisPeek(int port, const std::string& password)
      : context_(redisConnect("127.0.0.1", port), redisFree) {
    if (context_ && !context_->err && !password.empty()) Command({"AUTH", password});
  }
  // A string reply's text, an integer reply as decimal, "" for anything else.
  std::string Command(std::vector<std::string> args) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (auto& a : args) {
      argv.push_back(a.data());
      lengths.push_back(a.size());
    }
    auto* reply = static_cast<redisReply*>(redisCommandArgv(
        context_.get(), static_cast<int>(argv.size()), argv.data(), lengths.data()));
    if (!reply) return "";
    std::string text;
    if (reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS)
      text.assign(reply->str, reply->len);
    else if (reply->type == REDIS_REPLY_INTEGER)
      text = std::to_string(reply->integer);
    freeReplyObject(reply);
    return text;
  }

 private:
  std::unique_ptr<redisContext, void (*)(redisContext*)> context_;
};

TEST(RedisStore, PresignedUrlsAreSharedThroughRedisAndSurviveAnOutage) {
  S3Peer peer;
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(peer.CreateBucket("shared"));
  RedisServer redis(RedisServerOptions{false, "redis-pw-123", 0});
  ASSERT_TRUE(redis.running()) << redis.Output();

  TempDir home;
  auto env = peer.ClientEnv();
  env["PROFILE"] = "legacy,s3,redis";
  env["REDIS_URL"] = redis.address();
  env["REDIS_PASSWORD"] = redis.password();
  env["HOME"] = home.path();
  env["AWS_EC2_METADATA_DISABLED"] = "true";

  std::string first_url;
  {
    Service first({"", home.path(), BaseEnv(env)});
    ASSERT_TRUE(first.WaitReady()) << first.Stderr();
    ASSERT_EQ(Exchange(Post("/save", R"({"path":"shared/a.txt","content":"aGVsbG8="})"))->status,
              204);
    auto answer = Exchange(Get("/presign?path=shared/a.txt"));
    ASSERT_TRUE(answer && answer->status == 200);
    first_url = UrlOf(*answer);
    ASSERT_FALSE(first_url.empty());
    EXPECT_EQ(peer.Fetch(first_url), std::make_pair(200, std::string("hello")));
    EXPECT_EQ(first.Stop(SIGTERM), 0) << first.Stderr();
  }
  RedisPeek peek(redis.port(), redis.password());
  EXPECT_EQ(peek.Command({"GET", "shared/a.txt"}), first_url);
  const int ttl = std::stoi("0" + peek.Command({"TTL", "shared/a.txt"}));
  EXPECT_GT(ttl, 3500);
  EXPECT_LE(ttl, 3600);
  // A value only Redis could have handed out.
  ASSERT_EQ(peek.Command({"SET", "shared/marked.txt", "http://127.0.0.1:1/only-in-redis"}), "OK");

  // Make sure a fresh signature would differ from the cached one.
  std::this_thread::sleep_for(1100ms);
  Service second({"", home.path(), BaseEnv(env)});
  ASSERT_TRUE(second.WaitReady()) << second.Stderr();
  EXPECT_EQ(UrlOf(*Exchange(Get("/presign?path=shared/a.txt"))), first_url);
  EXPECT_EQ(UrlOf(*Exchange(Get("/presign?path=shared/marked.txt"))),
            "http://127.0.0.1:1/only-in-redis");

  // Redis gone: presign still answers, with fresh URLs, without waiting long.
  redis.Stop();
  const auto start = std::chrono::steady_clock::now();
  auto fresh = Exchange(Get("/presign?path=shared/a.txt"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, qel::testing::WallClockBound(2500ms));
  ASSERT_TRUE(fresh && fresh->status == 200);
  const std::string fresh_url = UrlOf(*fresh);
  EXPECT_NE(fresh_url, first_url);
  EXPECT_EQ(peer.Fetch(fresh_url), std::make_pair(200, std::string("hello")));

  // Back again: the cache works again.
  ASSERT_TRUE(redis.Start()) << redis.Output();
  auto cached = UrlOf(*Exchange(Get("/presign?path=shared/b.txt")));
  RedisPeek again(redis.port(), redis.password());
  EXPECT_EQ(again.Command({"GET", "shared/b.txt"}), cached);
  EXPECT_EQ(second.Stderr().find(redis.password()), std::string::npos);
  EXPECT_EQ(second.Stdout().find(redis.password()), std::string::npos);
}

// The URL cache's keys are store paths, in the Redis that also holds the
// pending marks ("qel:pending:" + path). A path whose bucket can be no bucket
// (here "qel:pending:photos") is refused before the cache sees it: a presign
// cannot plant a URL under the mark of photos/cat.txt, which would hold up
// every presign of that path on every instance; a GET and a save of such a
// path leave Redis untouched as well.
TEST(RedisStore, NoPathReachesAPendingMark) {
  S3Peer peer;
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(peer.CreateBucket("photos"));
  ASSERT_TRUE(peer.PutObject("photos", "cat.txt", "meow", "text/plain"));
  RedisServer redis(RedisServerOptions{false, "redis-pw-456", 0});
  ASSERT_TRUE(redis.running()) << redis.Output();

  TempDir home;
  auto env = peer.ClientEnv();
  env["PROFILE"] = "legacy,s3,redis";
  env["REDIS_URL"] = redis.address();
  env["REDIS_PASSWORD"] = redis.password();
  env["HOME"] = home.path();
  env["AWS_EC2_METADATA_DISABLED"] = "true";
  env["PENDING_WAIT_TIMEOUT"] = "1";  // a presign held up by a mark answers 503 soon
  Service service({"", home.path(), BaseEnv(env)});
  ASSERT_TRUE(service.WaitReady()) << service.Stderr();

  const std::string mark = "qel:pending:photos/cat.txt";
  auto presigned = Exchange(Get("/presign?path=" + mark));
  ASSERT_TRUE(presigned);
  EXPECT_EQ(presigned->status, 404) << presigned->body;
  auto fetched = Exchange(Get("/get?path=" + mark));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->status, 404);
  auto saved = Exchange(Post("/save", R"({"path":")" + mark + R"(","content":"aGVsbG8="})"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 400);
  EXPECT_EQ(saved->body, R"({"error":"bad request"})");
  RedisPeek peek(redis.port(), redis.password());
  EXPECT_EQ(peek.Command({"DBSIZE"}), "0");

  auto cat = Exchange(Get("/presign?path=photos/cat.txt"));
  ASSERT_TRUE(cat);
  ASSERT_EQ(cat->status, 200) << cat->body << "\n" << service.Stderr();
  EXPECT_EQ(peer.Fetch(UrlOf(*cat)), std::make_pair(200, std::string("meow")));
}

// A Redis that sends replies no command asked for (a fake one: a stream of
// "+OK" on each of its first connections) costs fresh URLs and log lines,
// never the process.
TEST(RedisStore, RepliesNoCommandAskedForCostFreshUrlsNotTheProcess) {
  S3Peer peer;
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(peer.CreateBucket("shared"));
  FakeRedis redis(std::vector<FakeRedis::Part>(6, FakeRedis::Part::kUnaskedAtOnce));
  ASSERT_TRUE(redis.ok());

  TempDir home;
  auto env = peer.ClientEnv();
  env["PROFILE"] = "legacy,s3,redis";
  env["REDIS_URL"] = redis.address();
  env["HOME"] = home.path();
  env["AWS_EC2_METADATA_DISABLED"] = "true";
  Service service({"", home.path(), BaseEnv(env)});
  ASSERT_TRUE(service.WaitReady()) << service.Stderr();
  ASSERT_EQ(Exchange(Post("/save", R"({"path":"shared/a.txt","content":"aGVsbG8="})"))->status,
            204);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    auto answer = Exchange(Get("/presign?path=shared/a.txt"));
    ASSERT_TRUE(answer && answer->status == 200) << service.Stderr();
    EXPECT_EQ(peer.Fetch(UrlOf(*answer)), std::make_pair(200, std::string("hello")));
  }
  EXPECT_GT(redis.connections(), 1);
  EXPECT_NE(service.Stderr().find("redis sent a reply no command asked for"), std::string::npos)
      << service.Stderr();
  EXPECT_EQ(service.Stop(SIGTERM), 0) << service.Stderr();
}

// A Redis that accepts and never answers (a real one, stopped with SIGSTOP):
// the first presign waits out one deadline, the next ones none (the URL
// cache's breaker is open), and once Redis answers again (SIGCONT) presigns
// use it again within about a probe's period.
TEST(RedisStore, AHungRedisCostsOnePresignItsDeadlineAndTheNextOnesNothing) {
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  S3Peer peer;
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(peer.CreateBucket("shared"));
  RedisServer redis;
  ASSERT_TRUE(redis.running()) << redis.Output();
  TempDir home;
  auto env = peer.ClientEnv();
  env["PROFILE"] = "legacy,s3,redis";
  env["REDIS_URL"] = redis.address();
  env["HOME"] = home.path();
  env["AWS_EC2_METADATA_DISABLED"] = "true";
  Service service({"", home.path(), BaseEnv(env)});
  ASSERT_TRUE(service.WaitReady()) << service.Stderr();
  ASSERT_EQ(Exchange(Post("/save", R"({"path":"shared/a.txt","content":"aGVsbG8="})"))->status,
            204);
  ASSERT_EQ(Exchange(Get("/presign?path=shared/a.txt"))->status, 200);

  ASSERT_EQ(::kill(redis.pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{redis.pid()};
  auto timed_presign = [&](const std::string& path, std::string* url) {
    const auto start = Clock::now();
    auto answer = Exchange(Get("/presign?path=" + path));
    const auto took = Clock::now() - start;
    EXPECT_TRUE(answer && answer->status == 200) << service.Stderr();
    if (answer && url != nullptr) *url = UrlOf(*answer);
    return took;
  };
  std::string url;
  const auto first = timed_presign("shared/a.txt", &url);
  EXPECT_EQ(peer.Fetch(url), std::make_pair(200, std::string("hello")));
  Clock::duration slowest_later{};
  for (int i = 0; i < 20; ++i)
    slowest_later = std::max(slowest_later, timed_presign("shared/a.txt", nullptr));
  std::this_thread::sleep_for(2500ms);  // probes go unanswered meanwhile
  for (int i = 0; i < 5; ++i)
    slowest_later = std::max(slowest_later, timed_presign("shared/a.txt", nullptr));
  std::printf("hung redis: first presign %.0f ms, slowest of the next 25 %.1f ms\n", ms(first),
              ms(slowest_later));
  EXPECT_LE(first, WallClockBound(2000ms)) << "a deadline per step";
  EXPECT_LE(slowest_later, WallClockBound(500ms)) << "still waiting for redis";

  ASSERT_EQ(::kill(redis.pid(), SIGCONT), 0);
  const auto resumed = Clock::now();
  RedisPeek peek(redis.port(), "");
  bool cached = false;
  while (!cached && Clock::now() - resumed < 10s) {
    timed_presign("shared/b.txt", &url);
    cached = !url.empty() && peek.Command({"GET", "shared/b.txt"}) == url;
    if (!cached) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(cached) << "presigns never used redis again";
  std::printf("redis in use again %.0f ms after it answered\n", ms(Clock::now() - resumed));
  EXPECT_NE(service.Stderr().find("calls fail at once"), std::string::npos) << service.Stderr();
  EXPECT_EQ(service.Stop(SIGTERM), 0) << service.Stderr();
}

}  // namespace
}  // namespace qel::testing
