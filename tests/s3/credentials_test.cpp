// The default credential chain against files the tests write and loopback
// stubs for STS, the container endpoint and the instance metadata service.
// Every environment here disables instance metadata or points it at a stub,
// so nothing leaves loopback.

#include "s3/credentials.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "s3/client.h"
#include "s3/credentials_answers.h"
#include "s3/credentials_sources.h"
#include "support/stub_http_server.h"

namespace qel::s3 {
namespace {

using namespace std::chrono_literals;
using qel::testing::StubHttpServer;
using qel::testing::StubRequest;
using qel::testing::StubResponse;
using Vars = std::map<std::string, std::string>;

// Turns an offset from now into UTC text such as 2013-05-24T00:00:00Z. The time is cut to whole
// seconds, so what the stubs send as an expiry can be a fraction of a second off the offset asked
// for.
std::string IsoIn(std::chrono::seconds from_now) {
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + from_now);
  std::tm utc{};
  // gmtime_r fills the local utc. Stub handlers call this function on their own threads, where the
  // static buffer behind gmtime would be shared between them.
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The id is repeated inside the secret and the token, so a test that compares the three can tell
// that they came from one and the same answer. The arguments are spliced in without JSON escaping
// and must not hold quotes or backslashes.
std::string CredentialsJson(const std::string& id, const std::string& expiration,
                            const std::string& token_field = "Token") {
  return R"({"Code":"Success","AccessKeyId":")" + id + R"(","SecretAccessKey":"secret-of-)" + id +
         R"(",")" + token_field + R"(":"token-of-)" + id + R"(","Expiration":")" + expiration +
         R"("})";
}

StubResponse Answer(int status, std::string body = "") {
  StubResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

// The action names both wrapping elements: "AssumeRole" gives AssumeRoleResponse around
// AssumeRoleResult. The expiry is worked out per call, one hour ahead.
std::string StsAnswer(const std::string& action, const std::string& id) {
  return "<" + action + "Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><" + action +
         "Result><Credentials><AccessKeyId>" + id + "</AccessKeyId><SecretAccessKey>secret-of-" +
         id + "</SecretAccessKey><SessionToken>token-of-" + id + "</SessionToken><Expiration>" +
         IsoIn(3600s) + "</Expiration></Credentials></" + action + "Result></" + action +
         "Response>";
}

// GoogleTest makes a new fixture object for each test, so the scratch directory and the HTTP
// client are not shared between tests. Files go through Write, variables through Env, and a chain
// is built from both by Chain or GetFrom.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/qel-credentials-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Creates missing parent directories, so a name like ".aws/credentials" works, and replaces a
  // file that already exists, which the web identity test uses to swap its token. The path
  // returned is absolute and can go straight into a variable.
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    const std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream is closed at the end of this statement. The text is therefore flushed
    // before the mode changes and before a script written here is run.
    std::ofstream(path) << text;
    // chmod sets the exact mode whatever the umask is. The credential process script depends on it
    // for its execute bit.
    chmod(path.c_str(), mode);
    return path;
  }

  // HOME is the scratch directory and instance metadata is off unless the
  // test says otherwise.
  Environment Env(Vars vars) const {
    // emplace leaves a key that is already there alone, so a test's own value wins:
    // MetadataStub::vars sets AWS_EC2_METADATA_DISABLED to "false" and it stays "false". The map
    // is taken by value, so the caller's copy is unchanged.
    vars.emplace("HOME", dir_);
    vars.emplace("AWS_EC2_METADATA_DISABLED", "true");
    return Environment(vars);
  }

  // Only builds the chain. Faults in the configuration come back from here, while faults in
  // fetching come back from Get on the result.
  Result<std::shared_ptr<CredentialsProvider>> Chain(Vars vars, const std::string& region = "") {
    return NewDefaultCredentialsChain(Env(std::move(vars)), region, http_, http_);
  }

  // Builds a new chain for each call and drops it on return, so nothing cached carries over from
  // one call to the next. The "set-up: " prefix keeps a chain that failed to build from passing a
  // check that the message starts with "no credentials".
  Result<Credentials> GetFrom(Vars vars, const std::string& region = "") {
    auto chain = Chain(std::move(vars), region);
    if (!chain) return Error{"set-up: " + chain.error().message};
    return (*chain)->Get();
  }

  std::string dir_;
  std::shared_ptr<HttpClient> http_ = NewCurlHttpClient({1000ms, 2000ms});
};

// ASSERT_TRUE returns from this helper only, before the value of a failed result is read; the
// calling test carries on after it.
void ExpectKeys(const Result<Credentials>& got, const std::string& id, const std::string& secret,
                const std::string& token) {
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->access_key_id, id);
  EXPECT_EQ(got->secret_access_key, secret);
  EXPECT_EQ(got->session_token, token);
}

TEST_F(CredentialsTest, EnvironmentAndSharedFileSources) {
  // The first section has plain line ends, the second has CRLF ends and stray spaces around keys
  // and values. A parser that kept the carriage return or the spaces would return "worksecret\r"
  // or "AKIDWORK ". The indented line after "s3 =" is a nested setting and must not be taken for a
  // key of the profile.
  const std::string file = Write("creds",
                                 "# a comment\n[default]\naws_access_key_id = AKIDFILE\n"
                                 "aws_secret_access_key=filesecret\n\n"
                                 "[work]\r\n  aws_access_key_id =AKIDWORK \r\n"
                                 "aws_secret_access_key = worksecret\r\n"
                                 "aws_session_token = worktoken\r\n"
                                 "s3 =\n  max_concurrent_requests = 10\n");
  // HOME is the scratch directory, so this is the default file. Its key id differs from those in
  // the other file, which lets the result show which of the two was read.
  Write(".aws/credentials", "[default]\naws_access_key_id=AKIDHOME\naws_secret_access_key=h\n");
  struct Case {
    std::string name;
    Vars vars;
    std::string id, secret, token;
  };
  // With half a pair in the environment the expected result is AKIDFILE with filesecret: both
  // halves come from the file, and AKIDENV is not combined with a secret from elsewhere.
  const std::vector<Case> cases = {
      {"environment keys",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "envsecret"}},
       "AKIDENV",
       "envsecret",
       ""},
      {"environment keys, other names, token",
       {{"AWS_ACCESS_KEY", "AKIDALT"},
        {"AWS_SECRET_KEY", "altsecret"},
        {"AWS_SESSION_TOKEN", "alttoken"}},
       "AKIDALT",
       "altsecret",
       "alttoken"},
      {"environment wins over the file",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"},
        {"AWS_SECRET_ACCESS_KEY", "envsecret"},
        {"AWS_SHARED_CREDENTIALS_FILE", file}},
       "AKIDENV",
       "envsecret",
       ""},
      {"half a key pair in the environment falls through",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SHARED_CREDENTIALS_FILE", file}},
       "AKIDFILE",
       "filesecret",
       ""},
      {"named profile, CRLF lines, nested settings skipped",
       {{"AWS_SHARED_CREDENTIALS_FILE", file}, {"AWS_PROFILE", "work"}},
       "AKIDWORK",
       "worksecret",
       "worktoken"},
      {"default file under HOME", {}, "AKIDHOME", "h", ""},
  };
  for (const Case& c : cases) {
    // Failures are reported at lines inside ExpectKeys, which are the same for each case; the
    // trace adds the case's name.
    SCOPED_TRACE(c.name);
    ExpectKeys(GetFrom(c.vars), c.id, c.secret, c.token);
  }
}

TEST_F(CredentialsTest, CredentialProcess) {
  // The script counts its runs in a file next to itself, found through $0 so that the working
  // directory does not matter. On the first run cat fails, the fallback gives 0 and 1 is written.
  // The expiry is an hour away, so a second Get has no cause to run it again.
  const std::string script = Write("process.sh",
                                   "#!/bin/sh\n"
                                   "count=$(cat \"$(dirname \"$0\")/runs\" 2>/dev/null || echo 0)\n"
                                   "echo $((count + 1)) > \"$(dirname \"$0\")/runs\"\n"
                                   "printf '%s' '{\"Version\": 1, \"AccessKeyId\": \"AKIDPROC\", "
                                   "\"SecretAccessKey\": \"procsecret\", \"SessionToken\": "
                                   "\"proctoken\", \"Expiration\": \"" +
                                       IsoIn(3600s) + "\"}'\n",
                                   0700);
  // Besides the default profile, whose command has a quoted argument, three profiles print the
  // marker LEAKED and must fail: one exits with status 3, one answers with Version 2 and one
  // prints no JSON at all.
  const std::string file =
      Write("creds", "[default]\ncredential_process = " + script +
                         " --flag 'quoted arg'\n"
                         "[fails]\ncredential_process = echo '{\"SecretAccessKey\": "
                         "\"LEAKED\"}'; exit 3\n"
                         "[v2]\ncredential_process = echo '{\"Version\": 2, "
                         "\"AccessKeyId\": \"A\", \"SecretAccessKey\": \"LEAKED\"}'\n"
                         "[garbage]\ncredential_process = echo LEAKED\n");
  auto chain = Chain({{"AWS_SHARED_CREDENTIALS_FILE", file}});
  ASSERT_TRUE(chain.ok()) << chain.error().message;
  ExpectKeys((*chain)->Get(), "AKIDPROC", "procsecret", "proctoken");
  ExpectKeys((*chain)->Get(), "AKIDPROC", "procsecret", "proctoken");
  std::ifstream runs(dir_ + "/runs");
  // Starting from 0 means that a missing or unreadable runs file also fails the check below, since
  // the read then leaves no 1 behind.
  int count = 0;
  runs >> count;
  EXPECT_EQ(count, 1) << "valid credentials are cached, not fetched per Get";

  // Each profile gets its own chain. The error has to name credential_process as the source at
  // fault, yet must not repeat what the command printed, because that output can hold a secret.
  for (const std::string profile : {"fails", "v2", "garbage"}) {
    auto got = GetFrom({{"AWS_SHARED_CREDENTIALS_FILE", file}, {"AWS_PROFILE", profile}});
    ASSERT_FALSE(got.ok()) << profile;
    EXPECT_NE(got.error().message.find("credential_process"), std::string::npos);
    EXPECT_EQ(got.error().message.find("LEAKED"), std::string::npos) << got.error().message;
  }
}

TEST_F(CredentialsTest, ConfigRoleWithSourceProfileAssumesRoleAtSts) {
  // The trailing "&" matters: without it the search would also accept
  // Action=AssumeRoleWithWebIdentity.
  StubHttpServer sts([](const StubRequest& request) {
    if (request.body.find("Action=AssumeRole&") == std::string::npos) return Answer(400);
    return Answer(200, StsAnswer("AssumeRole", "ASIAROLE"));
  });
  const std::string credentials = Write("creds",
                                        "[base]\naws_access_key_id = AKIDBASE\n"
                                        "aws_secret_access_key = basesecret\n");
  // The role is in the config file, where sections are written "profile dev", and its source
  // profile is in the credentials file, where the section is plain "base". The chain has to join
  // the two. The space in external_id brings percent-encoding into play.
  const std::string config = Write("config",
                                   "[profile dev]\nrole_arn = arn:aws:iam::123456789012:role/dev\n"
                                   "source_profile = base\nrole_session_name = qel-test\n"
                                   "external_id = ext 1\nregion = eu-central-1\n");
  const Vars vars = {{"AWS_SHARED_CREDENTIALS_FILE", credentials},
                     {"AWS_CONFIG_FILE", config},
                     {"AWS_SDK_LOAD_CONFIG", "1"},
                     {"AWS_PROFILE", "dev"},
                     {"AWS_ENDPOINT_URL_STS", sts.url()}};
  ExpectKeys(GetFrom(vars, "eu-central-1"), "ASIAROLE", "secret-of-ASIAROLE", "token-of-ASIAROLE");

  const auto seen = sts.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The whole body is compared, so the order of the fields is fixed as well as their encoding: ":"
  // becomes %3A, "/" becomes %2F and the space in "ext 1" becomes %20, not "+".
  EXPECT_EQ(seen[0].body,
            "Action=AssumeRole&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Fdev"
            "&RoleSessionName=qel-test&ExternalId=ext%201&Version=2011-06-15");
  const std::string authorization = seen[0].Header("Authorization");
  // The request for the role must be signed with the source profile's key, in the region passed to
  // the chain and for the service sts. The secret itself must not appear in the header.
  EXPECT_NE(authorization.find("Credential=AKIDBASE/"), std::string::npos) << authorization;
  EXPECT_NE(authorization.find("/eu-central-1/sts/aws4_request"), std::string::npos);
  EXPECT_EQ(authorization.find("basesecret"), std::string::npos);

  // Without AWS_SDK_LOAD_CONFIG the config file is not read at all.
  Vars without = vars;
  without.erase("AWS_SDK_LOAD_CONFIG");
  auto got = GetFrom(without);
  ASSERT_FALSE(got.ok());
  // rfind with position 0 can match only at the start, so comparing its result with 0 is a
  // starts-with test. Other tests here use the same form.
  EXPECT_EQ(got.error().message.rfind("no credentials", 0), 0u) << got.error().message;
}

TEST_F(CredentialsTest, WebIdentityAtSts) {
  // The refusal repeats the expected token in its Message element. That lets the end of the test
  // check that the server's message text is not copied into the error.
  StubHttpServer sts([](const StubRequest& request) {
    if (request.body.find("WebIdentityToken=jwt-for-qel") == std::string::npos) {
      return Answer(403,
                    "<ErrorResponse><Error><Code>AccessDenied</Code><Message>no "
                    "jwt-for-qel</Message></Error></ErrorResponse>");
    }
    return Answer(200, StsAnswer("AssumeRoleWithWebIdentity", "ASIAWEB"));
  });
  // The file ends in a newline but the body expected below ends at jwt-for-qel, so the newline has
  // to be trimmed before the token is sent.
  const std::string token = Write("token", "jwt-for-qel\n");
  const Vars vars = {{"AWS_WEB_IDENTITY_TOKEN_FILE", token},
                     {"AWS_ROLE_ARN", "arn:aws:iam::1:role/web"},
                     {"AWS_ROLE_SESSION_NAME", "s1"},
                     {"AWS_ENDPOINT_URL_STS", sts.url()}};
  ExpectKeys(GetFrom(vars), "ASIAWEB", "secret-of-ASIAWEB", "token-of-ASIAWEB");
  const auto seen = sts.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body,
            "Action=AssumeRoleWithWebIdentity&RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fweb"
            "&RoleSessionName=s1&Version=2011-06-15&WebIdentityToken=jwt-for-qel");
  EXPECT_EQ(seen[0].Header("Authorization"), "") << "the exchange is unsigned";

  Write("token", "another-jwt\n");  // read again on each fetch
  // The body now carries WebIdentityToken=another-jwt, which the stub does not recognise, so it
  // answers 403. The error must give the status and the code AccessDenied.
  auto refused = GetFrom(vars);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("HTTP 403 AccessDenied"), std::string::npos)
      << refused.error().message;
  // Neither the token from the file, "another-jwt", nor the one repeated in the server's message
  // may show up; both contain "jwt".
  EXPECT_EQ(refused.error().message.find("jwt"), std::string::npos);
}

TEST_F(CredentialsTest, ContainerEndpointSendsItsAuthorizationToken) {
  StubHttpServer container([](const StubRequest& request) {
    // The path is checked before the header, so a 401 also shows that the request reached the
    // right path.
    if (request.target != "/v2/credentials/abc") return Answer(404);
    if (request.Header("Authorization") != "Bearer c-token") return Answer(401);
    return Answer(200, CredentialsJson("ASIACONT", IsoIn(3600s)));
  });
  const std::string token_file = Write("auth", "Bearer c-token\n");
  const std::string url = container.url() + "/v2/credentials/abc";
  // The second case sets both the variable and the token file. "stale" would be answered with 401,
  // so success means that the file takes precedence, and also that its trailing newline is
  // trimmed.
  const std::vector<Vars> cases = {
      {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", url},
       {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer c-token"}},
      {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", url},
       {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "stale"},
       {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", token_file}},
  };
  for (const Vars& vars : cases) {
    ExpectKeys(GetFrom(vars), "ASIACONT", "secret-of-ASIACONT", "token-of-ASIACONT");
  }
  auto refused = GetFrom({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", url},
                          {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer wrong"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("container credentials: HTTP 401"), std::string::npos)
      << refused.error().message;
  // The status is reported, but the token that was refused must stay out of the message.
  EXPECT_EQ(refused.error().message.find("wrong"), std::string::npos);
}

// An instance metadata stub: a session token, a role, and credentials that
// `answer` makes for each fetch (numbered from 1).
class MetadataStub {
 public:
  // Serves the three steps a client goes through: a PUT for a session token, a GET for the role
  // name, and a GET for that role's credentials. The handler captures this, and the atomic members
  // keep the object from being copied, so that pointer stays right for as long as the server runs.
  explicit MetadataStub(std::function<StubResponse(int)> answer,
                        std::chrono::milliseconds delay = 0ms)
      : server_([this, answer, delay](const StubRequest& request) {
          if (request.method == "PUT" && request.target == "/latest/api/token") {
            if (request.Header("X-aws-ec2-metadata-token-ttl-seconds").empty()) {
              return Answer(400);
            }
            return Answer(200, "session-" + std::to_string(++tokens_));
          }
          // Only the newest session token is accepted. After a second PUT, session-1 gets 401 and
          // session-2 is needed.
          if (request.Header("X-aws-ec2-metadata-token") != "session-" + std::to_string(tokens_)) {
            return Answer(401);
          }
          if (request.target == "/latest/meta-data/iam/security-credentials/") {
            // The name has a space and a trailing newline. To reach the next path the client must
            // drop the newline and encode the space, giving qel%20role.
            return Answer(200, "qel role\n");
          }
          if (request.target == "/latest/meta-data/iam/security-credentials/qel%20role") {
            std::this_thread::sleep_for(delay);
            // The count goes up after the delay, so fetches() does not include a request that is
            // still sleeping here. The refresh test relies on this when it expects 1 just after
            // its second Get.
            return answer(++fetches_);
          }
          return Answer(404);
        }) {}
  Vars vars() const {
    // The trailing slash checks that joining the endpoint and "/latest/..." does not double it,
    // since the handler compares whole targets.
    return {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", server_.url() + "/"},
            {"AWS_EC2_METADATA_DISABLED", "false"}};
  }
  int fetches() const { return fetches_; }
  const StubHttpServer& server() const { return server_; }

 private:
  // The counters are atomic because connection threads raise them while the test thread reads
  // them. They come before server_ so that they exist before its threads start and outlive them.
  std::atomic<int> tokens_{0};
  std::atomic<int> fetches_{0};
  StubHttpServer server_;
};

TEST_F(CredentialsTest, InstanceMetadataWithSessionTokenRefreshesBeforeExpiry) {
  // The first credentials expire in a minute, inside the refresh margin: the
  // next Get still answers with them at once while the refresher fetches
  // again (each fetch takes 300 ms); later fetches fail and the still valid
  // second credentials stay in use.
  MetadataStub imds(
      [](int fetch) {
        // Fetches 1 and 2 succeed with a minute to live, and from the third on the stub fails.
        if (fetch >= 3) return Answer(500);
        return Answer(200, CredentialsJson("ASIAIMDS" + std::to_string(fetch), IsoIn(60s)));
      },
      300ms);
  auto chain = Chain(imds.vars());
  ASSERT_TRUE(chain.ok()) << chain.error().message;
  ExpectKeys((*chain)->Get(), "ASIAIMDS1", "secret-of-ASIAIMDS1", "token-of-ASIAIMDS1");
  ExpectKeys((*chain)->Get(), "ASIAIMDS1", "secret-of-ASIAIMDS1", "token-of-ASIAIMDS1");
  EXPECT_EQ(imds.fetches(), 1) << "the due refresh ran inside Get";
  // The limit of 20 s is well inside the 60 s life of the second credentials, so they are still
  // valid when they are checked.
  const auto until = std::chrono::steady_clock::now() + 20s;
  // Waits for the third fetch and not the second, because the count rises before the stub's reply
  // is sent: at a count of 2 the second answer may not have been stored yet.
  while (imds.fetches() < 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);  // a poll for the refresher's fetches
  ASSERT_GE(imds.fetches(), 3);
  ExpectKeys((*chain)->Get(), "ASIAIMDS2", "secret-of-ASIAIMDS2", "token-of-ASIAIMDS2");
  for (const StubRequest& request : imds.server().requests()) {
    if (request.method == "PUT") {
      EXPECT_EQ(request.Header("X-aws-ec2-metadata-token-ttl-seconds"), "21600");
    } else {
      EXPECT_EQ(request.Header("X-aws-ec2-metadata-token").rfind("session-", 0), 0u);
    }
  }

  // An expiry an hour away lies outside the refresh margin, so three Gets are served by the first
  // fetch.
  MetadataStub long_lived([](int fetch) {
    return Answer(200, CredentialsJson("ASIALONG" + std::to_string(fetch), IsoIn(3600s)));
  });
  auto stable = Chain(long_lived.vars());
  ASSERT_TRUE(stable.ok());
  for (int i = 0; i < 3; ++i)
    ExpectKeys((*stable)->Get(), "ASIALONG1", "secret-of-ASIALONG1", "token-of-ASIALONG1");
  EXPECT_EQ(long_lived.fetches(), 1);
}

TEST_F(CredentialsTest, ConcurrentGetsShareOneFetch) {
  // The 200 ms delay keeps the first fetch open while the other threads call Get. Without it the
  // later ones might simply find cached credentials, and sharing would not be tested.
  MetadataStub imds(
      [](int fetch) {
        return Answer(200, CredentialsJson("ASIA" + std::to_string(fetch), IsoIn(3600s)));
      },
      200ms);
  auto chain = Chain(imds.vars());
  ASSERT_TRUE(chain.ok());
  constexpr int kThreads = 16;
  std::vector<std::string> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes its
    // own element of a vector that was sized beforehand, so no lock is needed.
    threads.emplace_back([&, i] {
      auto got = (*chain)->Get();
      // An error's text is stored in place of the id, so a failed comparison below prints the
      // reason.
      ids[i] = got ? got->access_key_id : got.error().message;
    });
  }
  for (auto& thread : threads) thread.join();
  for (const std::string& id : ids) EXPECT_EQ(id, "ASIA1");
  EXPECT_EQ(imds.fetches(), 1);
  EXPECT_EQ(imds.server().request_count(), 3u);  // token, role, credentials
}

// An instance metadata service that holds each credentials request until the
// test lets it go, standing in for one that takes seconds to answer; each
// fetch yields credentials that expire `lifetime` from then.
class HeldMetadata {
 public:
  // The handler notes that a fetch has arrived, wakes AwaitFetch, and blocks until Release has
  // been called with that number or a higher one. The wait gives up the mutex, which is what lets
  // the test thread get into AwaitFetch and Release meanwhile.
  explicit HeldMetadata(std::vector<std::chrono::seconds> lifetimes)
      : lifetimes_(std::move(lifetimes)), stub_([this](int fetch) {
          std::unique_lock lock(mutex_);
          entered_ = fetch;
          changed_.notify_all();
          changed_.wait(lock, [&] { return released_ >= fetch; });
          // The last lifetime is used again for further fetches. With {60s, 3600s}, fetch 1 takes
          // index 0, fetch 2 index 1, and fetch 3 gives min(3, 2) - 1 = 1 again. The list must not
          // be empty, or the subtraction would wrap round.
          const size_t at = std::min<size_t>(fetch, lifetimes_.size()) - 1;
          // IsoIn runs after the wait, so the lifetime counts from the release and not from the
          // arrival of the request.
          return Answer(200,
                        CredentialsJson("ASIAHELD" + std::to_string(fetch), IsoIn(lifetimes_[at])));
        }) {}
  // Connection threads still held must end before the stub's server stops.
  ~HeldMetadata() { Release(1 << 20); }

  // Waits (bounded) until fetch `n` has reached the service; false if not.
  bool AwaitFetch(int n) {
    std::unique_lock lock(mutex_);
    // Returns the condition's value when time runs out, so a fetch that arrives just at the limit
    // still counts.
    return changed_.wait_for(lock, 30s, [&] { return entered_ >= n; });
  }
  void Release(int n) {
    std::lock_guard lock(mutex_);
    // The mark only rises. Release(2) lets fetches 1 and 2 through, and a later call with a
    // smaller number does not hold them back again. The destructor passes a number far above what
    // the tests reach.
    released_ = std::max(released_, n);
    // Held handlers and AwaitFetch wait on the same condition variable for different things, so
    // waking just one waiter could pick the wrong one.
    changed_.notify_all();
  }
  const MetadataStub& stub() const { return stub_; }

 private:
  const std::vector<std::chrono::seconds> lifetimes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  int released_ = 0;
  MetadataStub stub_;  // last: its threads use the members above
};

// Polls, bounded, until `provider` holds credentials of `id`.
bool AwaitHeld(CredentialsProvider& provider, const std::string& id) {
  // 3000 rounds of 10 ms make about 30 s. Polling is needed because Release only lets the stub
  // answer; the provider stores the credentials some time later on another thread.
  for (int i = 0; i < 3000; ++i) {
    // Get could block on a fetch that the test itself is holding, so the poll uses the form that
    // does not wait. An error or another id just means not yet.
    auto held = provider.GetWithoutWaiting();
    if (held && held->access_key_id == id) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(CredentialsTest, WithoutWaitingSignsOnlyWithHeldCredentialsAndRefreshesInTheBackground) {
  // The first credentials are already inside the refresh margin, so the
  // chain's own thread fetches again at once, with nobody asking; the second
  // last an hour. The metadata service answers only when the test says.
  HeldMetadata imds({60s, 3600s});
  // The last argument is a client with a much longer second limit than http_ has, 60000 ms against
  // 2000 ms, because the metadata service holds its answer for as long as the test wants.
  auto chain = NewDefaultCredentialsChain(Env(imds.stub().vars()), "", http_,
                                          NewCurlHttpClient({1000ms, 60000ms}));
  ASSERT_TRUE(chain.ok()) << chain.error().message;
  CredentialsProvider& provider = **chain;
  ClientConfig config;
  config.region = "us-east-1";
  config.endpoint.scheme = "http";
  config.endpoint.host = "127.0.0.1";
  config.endpoint.port = 9;
  config.endpoint.force_path_style = true;
  // The client and the test share one provider, so what AwaitHeld sees is what the client signs
  // with.
  config.credentials = *chain;
  config.http = http_;  // unused: presigning sends nothing
  Client client(config);

  // Nothing held: refused at once with kWouldBlock while the fetch runs in
  // the background, for as long as the service takes.
  std::chrono::nanoseconds slowest{0};
  // Each presign in this test goes through here: 1 + 100 before the first answer, 100 with the
  // first credentials and 1 with the second, which makes the 202 in the printed line. The slowest
  // time is only printed, so a busy machine cannot fail the test.
  auto timed_presign = [&] {
    const auto start = std::chrono::steady_clock::now();
    auto url = client.PresignGetObjectWithoutWaiting("bucket", "key", 1h);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    return url;
  };
  auto first = timed_presign();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().code, ErrorCode::kWouldBlock) << first.error().message;
  // From here on the fetch is known to be held at the service, so the next 100 calls do run while
  // it is under way.
  ASSERT_TRUE(imds.AwaitFetch(1));
  for (int i = 0; i < 100; ++i) {
    auto url = timed_presign();
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().code, ErrorCode::kWouldBlock);
  }
  // The 101 refused calls have led to one fetch between them.
  EXPECT_EQ(imds.stub().fetches(), 1);

  // Answered: the held credentials sign; the refresh ahead of their expiry
  // reaches the service by itself and, held there, costs the signer nothing.
  imds.Release(1);
  ASSERT_TRUE(AwaitHeld(provider, "ASIAHELD1"));
  // With the second fetch held, the first credentials cannot be replaced during the loop below, so
  // the expected id is certain.
  ASSERT_TRUE(imds.AwaitFetch(2));
  for (int i = 0; i < 100; ++i) {
    auto url = timed_presign();
    ASSERT_TRUE(url.ok()) << url.error().message;
    // The %2F is the encoded slash after the key id. Including it keeps a longer id such as
    // ASIAHELD10 from matching.
    EXPECT_NE(url->find("X-Amz-Credential=ASIAHELD1%2F"), std::string::npos) << *url;
  }
  // The blocking form must also return the credentials that are still valid; if it waited for the
  // refresh it would be stuck on the held fetch.
  ExpectKeys(provider.Get(), "ASIAHELD1", "secret-of-ASIAHELD1", "token-of-ASIAHELD1");

  imds.Release(2);
  ASSERT_TRUE(AwaitHeld(provider, "ASIAHELD2"));
  auto url = timed_presign();
  ASSERT_TRUE(url.ok()) << url.error().message;
  EXPECT_NE(url->find("X-Amz-Credential=ASIAHELD2%2F"), std::string::npos);
  // An hour left: no further fetch.
  for (int i = 0; i < 10; ++i)
    ExpectKeys(provider.GetWithoutWaiting(), "ASIAHELD2", "secret-of-ASIAHELD2",
               "token-of-ASIAHELD2");
  EXPECT_EQ(imds.stub().fetches(), 2);
  std::printf(
      "[ figure ] presign without waiting, metadata service holding its answer: "
      "slowest of 202 calls %.3f ms\n",
      std::chrono::duration<double, std::milli>(slowest).count());
}

TEST_F(CredentialsTest, PrefetchFetchesInTheBackgroundAndFailuresAreHeld) {
  // Prefetch at start-up: the fetch starts before anyone signs.
  HeldMetadata imds({3600s});
  auto chain = NewDefaultCredentialsChain(Env(imds.stub().vars()), "", http_,
                                          NewCurlHttpClient({1000ms, 60000ms}));
  ASSERT_TRUE(chain.ok()) << chain.error().message;
  (*chain)->Prefetch();
  // No Get or GetWithoutWaiting has been called yet, so a fetch that arrives here can only come
  // from Prefetch.
  ASSERT_TRUE(imds.AwaitFetch(1));
  imds.Release(1);
  ASSERT_TRUE(AwaitHeld(**chain, "ASIAHELD1"));
  EXPECT_EQ(imds.stub().fetches(), 1);

  // A source that fails: the caller is still refused without waiting, the
  // blocking form gives the reason, and the failed pass is not repeated on
  // every call.
  MetadataStub failing([](int) { return Answer(500); });
  auto broken = Chain(failing.vars());
  ASSERT_TRUE(broken.ok());
  // The refusal has the same code as when a fetch is merely under way; the cause comes out only
  // through Get.
  for (int i = 0; i < 50; ++i) {
    auto got = (*broken)->GetWithoutWaiting();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code, ErrorCode::kWouldBlock);
  }
  auto reason = (*broken)->Get();
  ASSERT_FALSE(reason.ok());
  EXPECT_EQ(reason.error().message.rfind("no credentials: instance metadata", 0), 0u)
      << reason.error().message;
  // There were 51 calls in all. The check is an upper bound and not an exact count, because how
  // many passes run in the background depends on timing.
  EXPECT_LT(failing.fetches(), 10);

  // Sources that never wait answer at once.
  auto keys = Chain({{"AWS_ACCESS_KEY_ID", "AKIAENV"}, {"AWS_SECRET_ACCESS_KEY", "S"}});
  ASSERT_TRUE(keys.ok());
  (*keys)->Prefetch();
  // Keys from the environment need no fetch, so the very first call succeeds instead of reporting
  // kWouldBlock, with or without the Prefetch before it.
  ExpectKeys((*keys)->GetWithoutWaiting(), "AKIAENV", "S", "");
}

TEST_F(CredentialsTest, NoSourceFailsWithAClearText) {
  // This stub still hands out a session token and a role name, and answers 404 only for the
  // credentials. The one below refuses the first request, the PUT. The texts expected from the two
  // name the step that failed.
  MetadataStub no_role([](int) { return Answer(404); });
  StubHttpServer refusing([](const StubRequest&) { return Answer(404); });
  Vars imds_without_role = no_role.vars();
  Vars imds_refusing = {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", refusing.url()},
                        {"AWS_EC2_METADATA_DISABLED", "false"}};
  struct Case {
    Vars vars;
    std::string text;
  };
  // The first case finds no default file because each test has its own HOME. A file that is named
  // but missing is treated the same way, as no source, and not as a set-up error.
  const std::vector<Case> cases = {
      {{}, "no credentials: no source is configured"},
      {{{"AWS_SHARED_CREDENTIALS_FILE", dir_ + "/missing"}}, "no credentials: no source"},
      {imds_without_role, "no credentials: instance metadata credentials: HTTP 404"},
      {imds_refusing, "no credentials: instance metadata token: HTTP 404"},
  };
  for (const Case& c : cases) {
    auto got = GetFrom(c.vars);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message.rfind(c.text, 0), 0u) << got.error().message;
  }
}

// These faults are found while the chain is built, so Chain itself fails and Get is not reached.
TEST_F(CredentialsTest, SetUpFaultsAreErrors) {
  // The second line has no "=". The error gives the file and the line, counted from 1, but must
  // not quote the line, since it can hold a secret.
  const std::string broken = Write("broken", "[default]\naws_secret_access_key SECRETVALUE\n");
  const std::string orphan = Write("orphan", "aws_access_key_id = A\n[default]\n");
  // In a file, a key id without its secret is an error. In the environment half a pair is passed
  // over, as the first test shows.
  const std::string half = Write("half", "[default]\naws_access_key_id = A\n");
  const std::string role_only = Write("role", "[default]\nrole_arn = arn:aws:iam::1:role/r\n");
  const std::string token = Write("token", "jwt");
  struct Case {
    Vars vars;
    std::string text;
  };
  // Appended to a host, "@evil.test/x" would turn that host into user information and name a
  // different one, so the relative URI has to be a path. In the metadata case "0" leaves the
  // source enabled, so its endpoint is looked at.
  const std::vector<Case> cases = {
      {{{"AWS_SHARED_CREDENTIALS_FILE", broken}}, broken + " line 2: expected \"key = value\""},
      {{{"AWS_SHARED_CREDENTIALS_FILE", orphan}}, orphan + " line 1: a setting before"},
      {{{"AWS_SHARED_CREDENTIALS_FILE", half}}, "profile default: aws_access_key_id and"},
      {{{"AWS_CONFIG_FILE", role_only}, {"AWS_SDK_LOAD_CONFIG", "true"}},
       "profile default: role_arn needs source_profile"},
      {{{"AWS_WEB_IDENTITY_TOKEN_FILE", token}}, "AWS_WEB_IDENTITY_TOKEN_FILE is set without"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://10.1.2.3/creds"}},
       "AWS_CONTAINER_CREDENTIALS_FULL_URI: plain http is allowed only"},
      {{{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "@evil.test/x"}},
       "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI: not a path"},
      {{{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "gopher://x"}, {"AWS_EC2_METADATA_DISABLED", "0"}},
       "AWS_EC2_METADATA_SERVICE_ENDPOINT: not an http"},
  };
  for (const Case& c : cases) {
    auto chain = Chain(c.vars);
    ASSERT_FALSE(chain.ok()) << c.text;
    EXPECT_EQ(chain.error().message.rfind(c.text, 0), 0u) << chain.error().message;
    EXPECT_EQ(chain.error().message.find("SECRETVALUE"), std::string::npos);
  }
  // An https full URI may name any host; nothing is contacted at set-up.
  EXPECT_TRUE(Chain({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "https://creds.example.test/"}}).ok());
}

TEST(ResolveStsEndpoint, FromTheEnvironmentRegionalOrGlobal) {
  struct Case {
    Vars vars;
    std::string region, scheme, host;
    int port;
    std::string signing_region;
  };
  // Without a region the global host is used and requests are signed for us-east-1. An explicit
  // endpoint replaces scheme, host and port but keeps the given region for signing. Port 0 means
  // that none was named.
  const std::vector<Case> cases = {
      {{}, "eu-west-1", "https", "sts.eu-west-1.amazonaws.com", 0, "eu-west-1"},
      {{}, "", "https", "sts.amazonaws.com", 0, "us-east-1"},
      {{{"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:8443"}},
       "eu-west-1",
       "http",
       "127.0.0.1",
       8443,
       "eu-west-1"},
  };
  for (const Case& c : cases) {
    auto sts = ResolveStsEndpoint(Environment(c.vars), c.region);
    ASSERT_TRUE(sts.ok()) << sts.error().message;
    EXPECT_EQ(sts->endpoint.scheme, c.scheme);
    EXPECT_EQ(sts->endpoint.host, c.host);
    EXPECT_EQ(sts->endpoint.port, c.port);
    EXPECT_EQ(sts->signing_region, c.signing_region);
  }
  // A bare word without a scheme is refused and not taken for a host name.
  EXPECT_FALSE(ResolveStsEndpoint(Environment(Vars{{"AWS_ENDPOINT_URL_STS", "sts"}}), "x").ok());
}

TEST(ParseIso8601, UtcAndOffsets) {
  // The valid texts all name this instant: 02:00 at +02:00 is 00:00 UTC, 23:30 the day before at
  // -00:30 is also 00:00 UTC, and the fraction .123 is dropped. Refused are a space in place of
  // the T, a missing zone, month 13 and plain words.
  const auto base = std::chrono::system_clock::from_time_t(1369353600);  // 2013-05-24T00:00:00Z
  const std::vector<std::pair<std::string, std::optional<std::chrono::system_clock::time_point>>>
      cases = {
          {"2013-05-24T00:00:00Z", base},         {"2013-05-24T00:00:00.123Z", base},
          {"2013-05-24T02:00:00+02:00", base},    {"2013-05-23T23:30:00-00:30", base},
          {"2013-05-24 00:00:00Z", std::nullopt}, {"2013-05-24T00:00:00", std::nullopt},
          {"2013-13-24T00:00:00Z", std::nullopt}, {"soon", std::nullopt},
      };
  // Comparing optionals covers both directions: an expected nullopt fails if the text parses, and
  // an expected time fails if it does not.
  for (const auto& [text, expected] : cases) EXPECT_EQ(ParseIso8601(text), expected) << text;
}

TEST_F(CredentialsTest, ClientConfigRegionSources) {
  const std::string config = Write("config",
                                   "[default]\nregion = ap-south-1\n"
                                   "[profile other]\nregion = sa-east-1\n");
  struct Case {
    std::string region_name;
    Vars vars;
    std::string region;
    std::string host;
  };
  const Vars load = {{"AWS_SDK_LOAD_CONFIG", "true"}, {"AWS_CONFIG_FILE", config}};
  // Adds to a copy of load. insert keeps keys that are already there, so an extra cannot replace
  // the two that load sets.
  auto with = [&](Vars extra) {
    Vars vars = load;
    vars.insert(extra.begin(), extra.end());
    return vars;
  };
  // An explicit region comes first, then AWS_REGION. AWS_DEFAULT_REGION and the config file count
  // only with AWS_SDK_LOAD_CONFIG set, in that order, so the third case ends with no region and no
  // host. An S3 endpoint from the environment changes the host and leaves the region as it was.
  const std::vector<Case> cases = {
      {"eu-west-1", {{"AWS_REGION", "us-east-2"}}, "eu-west-1", "s3.eu-west-1.amazonaws.com"},
      {"",
       {{"AWS_REGION", "us-east-2"}, {"AWS_DEFAULT_REGION", "x"}},
       "us-east-2",
       "s3.us-east-2.amazonaws.com"},
      {"", {{"AWS_DEFAULT_REGION", "us-west-1"}, {"AWS_CONFIG_FILE", config}}, "", ""},
      {"", with({{"AWS_DEFAULT_REGION", "us-west-1"}}), "us-west-1", "s3.us-west-1.amazonaws.com"},
      {"", load, "ap-south-1", "s3.ap-south-1.amazonaws.com"},
      {"", with({{"AWS_PROFILE", "other"}}), "sa-east-1", "s3.sa-east-1.amazonaws.com"},
      {"", with({{"AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9"}}), "ap-south-1", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    auto loaded = LoadClientConfig(Env(c.vars), c.region_name);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_EQ(loaded->region, c.region) << c.region_name;
    EXPECT_EQ(loaded->endpoint.host, c.host);
    // These are filled in even when no region was found, which is a successful load and not an
    // error.
    EXPECT_TRUE(loaded->credentials && loaded->http && loaded->now);
  }
  // A region is given here, so the failure comes from the malformed credentials file.
  auto broken = LoadClientConfig(Env({{"AWS_SHARED_CREDENTIALS_FILE", Write("b", "junk\n")}}), "x");
  EXPECT_FALSE(broken.ok());
}

}  // namespace
}  // namespace qel::s3
