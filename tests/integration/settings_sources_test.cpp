// Where settings come from: the process environment, and ./.env for what the
// environment lacks (a variable set there, even empty, keeps its value). Both
// reach the S3 credential chain and the Redis cache, for serving and for
// `qel check` alike.

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "integration/service.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/s3_peer.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;

// GET `key` over a connection of the test's own; "" when there is none.
std::string RedisGet(const RedisServer& redis, const std::string& key) {
  std::unique_ptr<redisContext, void (*)(redisContext*)> context(
      redisConnect("127.0.0.1", redis.port()), redisFree);
  if (!context || context->err) return "";
  freeReplyObject(redisCommand(context.get(), "AUTH %s", redis.password().c_str()));
  auto* reply = static_cast<redisReply*>(redisCommand(context.get(), "GET %s", key.c_str()));
  std::string value;
  if (reply != nullptr && reply->type == REDIS_REPLY_STRING) value.assign(reply->str, reply->len);
  if (reply != nullptr) freeReplyObject(reply);
  return value;
}

TEST(SettingsSources, DotEnvFillsInWhatTheEnvironmentLacksForS3AndRedis) {
  S3Peer peer;
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(peer.CreateBucket("sources"));
  RedisServer redis(RedisServerOptions{false, "sources-pw", 0});
  ASSERT_TRUE(redis.running()) << redis.Output();

  TempDir dir;
  // Half of what S3 and Redis need is only in .env; the other half is in
  // the environment, where .env's wrong values for the same names must not
  // win. An empty REDIS_USERNAME in the environment keeps .env's user out.
  dir.WriteFile(
      ".env", std::string("PROFILE=legacy,s3,redis\n") + "AWS_ENDPOINT_URL_S3=" + peer.endpoint() +
                  "\n" + "AWS_REGION_NAME=" + S3Peer::kRegion + "\n" + "AWS_ACCESS_KEY_ID=" +
                  S3Peer::kAccessKey + "\n" + "AWS_SECRET_ACCESS_KEY=not-the-secret\n" +
                  "REDIS_URL=" + redis.address() + "\n" + "REDIS_PASSWORD=not-the-password\n" +
                  "REDIS_USERNAME=nobody\n" + "S3_CHECK_BUCKETS=sources\n");
  const auto env = BaseEnv({{"AWS_SECRET_ACCESS_KEY", S3Peer::kSecretKey},
                            {"REDIS_PASSWORD", redis.password()},
                            {"REDIS_USERNAME", ""},
                            {"AWS_EC2_METADATA_DISABLED", "true"},
                            {"HOME", dir.path()}});

  {
    // `qel check` reads them as start-up does: signed HEAD and AUTH succeed.
    ChildProcess check({QEL_BINARY, "check"}, env, dir.path());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (check.Running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    const int status = check.Stop(SIGKILL);
    const std::string out = check.Stdout();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out << check.Stderr();
    EXPECT_NE(out.find("ok: S3 bucket sources answers"), std::string::npos) << out;
    EXPECT_NE(out.find("ok: Redis answers PING"), std::string::npos) << out;
  }

  Service service({"", dir.path(), env});
  ASSERT_TRUE(service.WaitReady()) << service.Stderr();
  auto saved = Exchange(Post("/save", R"({"path":"sources/a.txt","content":"aGVsbG8="})"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 204);
  // The presign waits for the upload, which the front accepts only when
  // signed with the environment's secret.
  auto presigned = Exchange(Get("/presign?path=sources/a.txt"));
  ASSERT_TRUE(presigned);
  ASSERT_EQ(presigned->status, 200) << presigned->body << service.Stdout();
  const std::string url(boost::json::parse(presigned->body).as_string());
  EXPECT_EQ(peer.GetObject("sources", "a.txt"), "hello");
  EXPECT_EQ(peer.Fetch(url), std::make_pair(200, std::string("hello")));
  // The URL went to .env's Redis, with the environment's password and no
  // user; the cache stores it without holding up the answer.
  std::string cached;
  for (const auto until = std::chrono::steady_clock::now() + 3s;
       (cached = RedisGet(redis, "sources/a.txt")).empty() &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cached, url);
  EXPECT_EQ(service.Stop(SIGTERM), 0) << service.Stderr();
}

// A .env that cannot be used is ignored whole (every setting falls back,
// here PROFILE, so each request is answered 404), and serving says so in one
// service-log line naming the file and the line, never the line's text.
TEST(SettingsSources, AnUnusableDotEnvIsIgnoredWithOneLogLine) {
  struct Case {
    const char* what;
    std::string text;  // empty: .env is a directory, which cannot be read
    std::string line;
  };
  const Case cases[] = {
      {"no separator", "PROFILE=legacy\nexport the-secret-token\n",
       ".env: line 2 has no '=' or ':' (the whole file is ignored)"},
      {"unreadable", "", "read .env: "},
      {"fine", "PROFILE=legacy\n", ""},
  };
  for (const Case& c : cases) {
    TempDir dir, uploads;
    uploads.WriteFile("f.txt", "kept");
    if (c.text.empty())
      std::filesystem::create_directory(dir.path() + "/.env");
    else
      dir.WriteFile(".env", c.text);
    Service service({"", dir.path(), BaseEnv({{"UPLOAD_PATH", uploads.path()}})});
    ASSERT_TRUE(service.WaitReady()) << c.what << "\n" << service.Stderr();
    auto r = Exchange(Get("/get?path=f.txt"));
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.line.empty() ? 200 : 404) << c.what;
    EXPECT_EQ(service.Stop(SIGTERM), 0) << c.what;
    const std::string err = service.Stderr();
    if (c.line.empty()) {
      EXPECT_EQ(err, "") << c.what;
      continue;
    }
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.what << "\n" << err;
    EXPECT_EQ(err.rfind("[Qel]", 0), 0u) << c.what << "\n" << err;
    EXPECT_NE(err.find(c.line), std::string::npos) << c.what << "\n" << err;
    EXPECT_EQ(err.find("the-secret-token"), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace qel::testing
