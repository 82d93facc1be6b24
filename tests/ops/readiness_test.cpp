/*
 * Checks what readiness reports about S3 and what a Redis ping reports, against local servers.
 * Readiness takes the outcome of the last upload as a number and gives a list of problems, empty
 * when ready; depending on that number and the configuration it may ask S3 about buckets. The
 * Redis part pings a real server first, then fakes that break the protocol in different ways, and
 * looks for the problem's text.
 */
#include "ops/checks.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "s3/environment.h"
#include "support/fake_redis.h"
#include "support/redis_server.h"
#include "support/s3_peer.h"

namespace qel::ops {
namespace {

// What /readyz says of S3 for each outcome of the last upload and each set of
// buckets to HEAD, against the S3 peer.
TEST(ReadinessTest, S3FromTheLastUploadOrBucketHeads) {
  testing::S3Peer peer;
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(peer.CreateBucket("photos"));
  auto env = peer.ClientEnv();
  // Keeps the credential lookup away from the EC2 metadata service, so the credentials come from
  // the peer's variables.
  env["AWS_EC2_METADATA_DISABLED"] = "true";

  struct Case {
    const char* what;
    std::vector<std::string> buckets;
    int last_upload;
    std::string secret;   // empty: the right one
    std::string problem;  // part of the one problem; empty: ready
  };
  // For the last upload, 1 is success, -1 failure and 0 none yet. A success settles it without
  // asking about buckets, so even "absent" is ready. Otherwise configured buckets decide, and one
  // that answers outweighs an earlier failure; without buckets, only -1 is a problem.
  const Case cases[] = {
      {"nothing to go by yet", {}, 0, "", ""},
      {"the last upload worked", {}, 1, "", ""},
      {"the last upload failed", {}, -1, "", "the last upload failed"},
      {"a bucket answers before any upload", {"photos"}, 0, "", ""},
      {"a bucket answers after a failure", {"photos"}, -1, "", ""},
      {"a missing bucket", {"photos", "absent"}, 0, "", "S3 bucket absent: no such bucket"},
      {"an upload that worked needs no HEAD", {"absent"}, 1, "", ""},
      {"keys S3 refuses", {"photos"}, 0, "wrong-secret", "S3 bucket photos: access denied"},
  };
  for (const Case& c : cases) {
    // A copy for each case, so that a wrong secret does not carry over to the next one.
    auto vars = env;
    if (!c.secret.empty()) vars["AWS_SECRET_ACCESS_KEY"] = c.secret;
    auto s3 = s3::LoadClientConfig(s3::Environment(vars), testing::S3Peer::kRegion);
    ASSERT_TRUE(s3) << s3.error().message;
    config::Config config;
    config.profile = "legacy,s3";
    config.s3_check_buckets = c.buckets;
    Readiness readiness(config, std::make_shared<const s3::ClientConfig>(std::move(*s3)),
                        std::chrono::seconds(0));
    const auto problems = readiness.Problems(c.last_upload);
    if (c.problem.empty()) {
      EXPECT_TRUE(problems.empty()) << c.what << ": " << (problems.empty() ? "" : problems[0]);
    } else {
      // ASSERT and not EXPECT: the next line reads the first problem, which must exist.
      ASSERT_EQ(problems.size(), 1u) << c.what;
      EXPECT_NE(problems[0].find(c.problem), std::string::npos) << c.what << ": " << problems[0];
    }
  }
}

// No keys in the variables, a HOME without credential files and metadata switched off leave
// nowhere to find credentials. The last upload is given as 1, which is ready in the table above,
// so missing credentials count even after a success.
TEST(ReadinessTest, NoCredentialsIsNotReady) {
  std::map<std::string, std::string> vars = {
      {"AWS_REGION", "us-east-1"}, {"AWS_EC2_METADATA_DISABLED", "true"}, {"HOME", "/nonexistent"}};
  auto s3 = s3::LoadClientConfig(s3::Environment(vars), "");
  ASSERT_TRUE(s3) << s3.error().message;
  config::Config config;
  config.profile = "legacy,s3";
  Readiness readiness(config, std::make_shared<const s3::ClientConfig>(std::move(*s3)));
  const auto problems = readiness.Problems(1);
  ASSERT_EQ(problems.size(), 1u);
  // rfind from position 0 gives 0 only when the message starts with this text.
  EXPECT_EQ(problems[0].rfind("S3 credentials: no credentials", 0), 0u) << problems[0];
}

// `qel check` and /readyz ask Redis for PONG: a real server answers, and a
// server out of step, or one whose answer never ends, is a problem named as
// such within the deadline, never a hang or a crash.
TEST(PingRedisTest, AnswersOnlyForAServerInStep) {
  testing::RedisServer real({false, "ping-secret", 0});
  ASSERT_TRUE(real.running()) << real.Output();
  config::Config config;
  config.redis_url = real.address();
  config.redis_password = "ping-secret";
  Status pinged = PingRedis(config);
  EXPECT_TRUE(pinged.ok()) << pinged.error().message;
  // The same server and address, so only the password can make this ping fail.
  config.redis_password = "wrong";
  EXPECT_FALSE(PingRedis(config).ok());

  using Part = testing::FakeRedis::Part;
  struct Case {
    const char* name;
    Part part;
    std::string problem;  // part of the problem
  };
  const Case cases[] = {
      {"+OK before any command", Part::kUnaskedAtOnce, "unexpected answer to PING"},
      {"more after PONG", Part::kUnaskedAfterReply, "sent more than PING asked for"},
      {"an answer that never ends", Part::kEndless, "reply over 64 KiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeRedis fake({c.part});
    ASSERT_TRUE(fake.ok());
    config::Config at_fake;
    at_fake.redis_url = fake.address();
    // The deadline is generous, so that the protocol fault itself is reported and not a timeout.
    Status s = PingRedis(at_fake, std::chrono::seconds(20));
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message.find(c.problem), std::string::npos) << s.error().message;
    if (c.part == Part::kEndless) {
      // The client gives up past 64 KiB, but the fake may have sent more by then; 16 MiB leaves
      // ample room and still shows that the reading stopped.
      EXPECT_LT(fake.EndlessBytes(std::chrono::seconds(20)), 16u << 20);
    }
  }
  testing::FakeRedis v6({}, "", /*ipv6=*/true);
  // Where the fake can't listen on IPv6, this part is skipped and the test still passes.
  if (v6.ok()) {
    config::Config at_v6;
    at_v6.redis_url = v6.address();
    Status s = PingRedis(at_v6);
    EXPECT_TRUE(s.ok()) << v6.address() << ": " << s.error().message;
  }
}

}  // namespace
}  // namespace qel::ops
