// Two instances sharing one Redis and one S3 peer, each with its own spool
// and port: a presign on one waits for a save spooled on the other, learns
// its failure, and stops waiting once a killed instance's mark lapses.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "integration/service.h"
#include "redis/address.h"
#include "redis/client.h"
#include "support/http_wire.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/s3_peer.h"
#include "support/tcp_gate.h"
#include "support/wall_clock.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One request on a new connection to `port`: {status, body}, status 0 when
// the connection failed.
std::pair<int, std::string> Ask(int port, const std::string& raw) {
  return wire::RequestOnce(port, raw, std::chrono::seconds(60));
}

std::string UrlOf(const std::string& body) {
  boost::system::error_code ec;
  auto value = boost::json::parse(body, ec);
  return !ec && value.is_string() ? std::string(value.as_string()) : "";
}

class S3InstancesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.ok());
    ASSERT_TRUE(redis_.Start()) << redis_.Output();
    ASSERT_TRUE(gate_.ok());
    ASSERT_TRUE(peer_.CreateBucket("shared"));
  }

  // Instance A stores through the gate, B straight to the peer's front.
  std::unique_ptr<Service> Start(const TempDir& dir, const std::string& endpoint,
                                 const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env = peer_.ClientEnv();
    for (const auto& [k, v] : extra) env[k] = v;
    env["PROFILE"] = "legacy,s3,redis";
    env["HOME"] = dir.path();
    env["AWS_ENDPOINT_URL_S3"] = endpoint;
    env["REDIS_URL"] = redis_.address();
    env["REDIS_PASSWORD"] = redis_.password();
    auto service = std::make_unique<Service>(ServiceOptions{"", dir.path(), BaseEnv(env)});
    EXPECT_TRUE(service->WaitReady()) << service->Stderr();
    return service;
  }
  static int Save(const Service& s, const std::string& path, const std::string& bytes) {
    return Ask(s.port(), Post("/save", R"({"path":")" + path + R"(","content":")" +
                                           Base64Encode(bytes) + "\"}"))
        .first;
  }
  static std::pair<int, std::string> Presign(const Service& s, const std::string& path) {
    return Ask(s.port(), Get("/presign?path=" + path));
  }

  S3Peer peer_;
  RedisServer redis_{RedisServerOptions{false, "instances-secret", 0}};
  TcpGate gate_{peer_.port()};
  TempDir dir_a_, dir_b_;
};

TEST_F(S3InstancesTest, APresignOnOneInstanceWaitsForASaveSpooledOnTheOther) {
  gate_.Set(TcpGate::Mode::kRefuse);  // A's saves stay spooled for now
  auto a = Start(dir_a_, gate_.url());
  auto b = Start(dir_b_, peer_.endpoint());

  ASSERT_EQ(Save(*a, "shared/photo.png", "the bytes"), 204);
  auto waiting = std::async(std::launch::async, [&] { return Presign(*b, "shared/photo.png"); });
  EXPECT_EQ(waiting.wait_for(1500ms), std::future_status::timeout);
  EXPECT_EQ(Presign(*b, "shared/other.png").first, 200);  // nothing pending there: no wait
  gate_.Set(TcpGate::Mode::kOpen);
  auto [status, body] = waiting.get();
  ASSERT_EQ(status, 200) << body << "\nA:\n" << a->Stderr() << "\nB:\n" << b->Stderr();
  auto fetched = peer_.Fetch(UrlOf(body));
  EXPECT_EQ(fetched.first, 200);
  EXPECT_EQ(fetched.second, "the bytes");

  // A save that fails for good on A is 404 on B too, for as long as A
  // remembers the failure (an hour), not only for a minute.
  ASSERT_EQ(Save(*a, "no-such-bucket-here/x.png", "x"), 204);
  ASSERT_EQ(Presign(*a, "no-such-bucket-here/x.png").first, 404);
  EXPECT_EQ(Presign(*b, "no-such-bucket-here/x.png").first, 404);
  redis::Options options;
  options.address = redis_.address();
  options.password = redis_.password();
  options.call_deadline = 2s;
  redis::Client redis(options);
  auto ttl = redis.CallAndWait({"PTTL", "qel:pending:no-such-bucket-here/x.png"});
  ASSERT_TRUE(ttl) << ttl.error().message;
  EXPECT_GT(ttl->integer, 3500 * 1000) << ttl->integer;
}

// The threads of process `pid` (/proc), or -1.
int ThreadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Presigns on B waiting for a save spooled on A hold no thread of B's, and
// share one subscribing connection; all are answered once A stores it.
TEST_F(S3InstancesTest, PresignsWaitingForAnotherInstancesSaveHoldNoThread) {
  gate_.Set(TcpGate::Mode::kRefuse);  // A's saves stay spooled for now
  auto a = Start(dir_a_, gate_.url());
  auto b = Start(dir_b_, peer_.endpoint());
  ASSERT_EQ(Presign(*b, "shared/warm.png").first, 200);
  const int threads_before = ThreadsOf(b->pid());
  ASSERT_EQ(Save(*a, "shared/awaited.png", "awaited bytes"), 204);
  constexpr int kPresigns = 48;
  std::vector<std::unique_ptr<Connection>> waiting;
  for (int i = 0; i < kPresigns; ++i) {
    waiting.push_back(std::make_unique<Connection>());
    ASSERT_TRUE(
        waiting.back()->Send("GET /presign?path=shared/awaited.png HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  redis::Options options;
  options.address = redis_.address();
  options.password = redis_.password();
  redis::Client redis(options);
  // B's waiters are on the path's channel, through one connection.
  const auto until = Clock::now() + 20s;
  auto subscribers = [&] {
    auto r = redis.CallAndWait({"PUBSUB", "NUMSUB", "qel:settled:shared/awaited.png"});
    return r && r->elements.size() == 2 ? r->elements[1].integer : -1;
  };
  while (subscribers() != 1 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(subscribers(), 1);
  auto list = redis.CallAndWait({"CLIENT", "LIST"});
  ASSERT_TRUE(list);
  std::istringstream lines(list->text);
  int subscribing = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.find(" sub=") != std::string::npos && line.find(" sub=0 ") == std::string::npos)
      ++subscribing;
  EXPECT_EQ(subscribing, 1);
  int threads_most = 0;
  for (int i = 0; i < 30; ++i) {
    threads_most = std::max(threads_most, ThreadsOf(b->pid()));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(threads_most, threads_before + 2) << "presigns hold threads while they wait";
  gate_.Set(TcpGate::Mode::kOpen);
  std::map<int, int> statuses;
  for (auto& c : waiting) {
    auto answer = c->Read();
    ++statuses[answer ? answer->status : 0];
  }
  EXPECT_EQ(statuses, (std::map<int, int>{{200, kPresigns}})) << b->Stderr();
}

// While Redis is away, a presign of a path this instance knows nothing of
// answers a URL as without Redis (the default), or 503 with Retry-After with
// PRESIGN_REQUIRES_MARKS=true; either way it is counted.
TEST_F(S3InstancesTest, APresignWhileTheMarksCannotBeReadIsCountedAndMayBeRefused) {
  struct Case {
    const char* requires_marks;
    int status;
  };
  for (const Case& c : {Case{"false", 200}, Case{"true", 503}}) {
    SCOPED_TRACE(c.requires_marks);
    ASSERT_TRUE(redis_.Start()) << redis_.Output();
    TempDir dir;
    const int admin = FreeLoopbackPort();
    auto a = Start(dir, peer_.endpoint(),
                   {{"PRESIGN_REQUIRES_MARKS", c.requires_marks},
                    {"ADMIN_ADDR", "127.0.0.1:" + std::to_string(admin)}});
    ASSERT_TRUE(WaitForPort(admin, 5s));
    auto unreadable = [&] {
      const std::string text =
          Ask(admin, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
              .second;
      const std::string name = "\nqel_pending_marks_unreadable_total ";
      const auto at = text.find(name);
      return at == std::string::npos ? -1.0 : std::stod(text.substr(at + name.size()));
    };
    ASSERT_EQ(Save(*a, "shared/marks.png", "x"), 204);
    ASSERT_EQ(Presign(*a, "shared/marks.png").first, 200);
    EXPECT_EQ(unreadable(), 0.0);
    redis_.Stop();
    auto answer = Exchange(Get("/presign?path=shared/marks.png"));  // the service started last
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
    if (c.status == 503) {
      EXPECT_EQ(answer->Header("Retry-After"), "5");
    }
    EXPECT_EQ(unreadable(), 1.0);
  }
}

TEST_F(S3InstancesTest, ACachedUrlWaitsForANewerSaveSpooledOnTheOther) {
  auto a = Start(dir_a_, gate_.url());
  auto b = Start(dir_b_, peer_.endpoint());
  ASSERT_EQ(Save(*a, "shared/again.png", "the old bytes"), 204);
  ASSERT_EQ(Presign(*b, "shared/again.png").first, 200);  // B's URL is in Redis now

  // A newer save stays spooled on A: B must not answer from its cached URL
  // as if nothing were pending.
  gate_.Set(TcpGate::Mode::kRefuse);
  ASSERT_EQ(Save(*a, "shared/again.png", "the new bytes"), 204);
  auto waiting = std::async(std::launch::async, [&] { return Presign(*b, "shared/again.png"); });
  EXPECT_EQ(waiting.wait_for(1500ms), std::future_status::timeout);
  gate_.Set(TcpGate::Mode::kOpen);
  auto [status, body] = waiting.get();
  ASSERT_EQ(status, 200) << body << "\nA:\n" << a->Stderr() << "\nB:\n" << b->Stderr();
  EXPECT_EQ(peer_.Fetch(UrlOf(body)), std::make_pair(200, std::string("the new bytes")));
}

// A saves P, then B saves P; A's S3 traffic is away until B has stored its
// save. A's upload then finds the newer save in S3 and drops its own: S3
// keeps B's bytes and version, every time.
TEST_F(S3InstancesTest, AnOlderSaveNeverReplacesANewerOneAcrossInstances) {
  auto a = Start(dir_a_, gate_.url());
  auto b = Start(dir_b_, peer_.endpoint());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string key = "race-" + std::to_string(round) + ".bin";
    const std::string older = "older " + std::to_string(round);
    const std::string newer = "newer " + std::to_string(round);
    gate_.Set(TcpGate::Mode::kRefuse);
    ASSERT_EQ(Save(*a, "shared/" + key, older), 204);
    ASSERT_EQ(Save(*b, "shared/" + key, newer), 204);
    const auto by = Clock::now() + 30s;
    while (peer_.GetObject("shared", key) != newer && Clock::now() < by)
      std::this_thread::sleep_for(20ms);
    ASSERT_EQ(peer_.GetObject("shared", key), newer);
    const auto newer_version = peer_.GetMetadata("shared", key, "qel-version");
    ASSERT_TRUE(newer_version.has_value());
    gate_.Set(TcpGate::Mode::kOpen);
    // A's presign waits for A's own save, which ends superseded.
    auto [status, body] = Presign(*a, "shared/" + key);
    ASSERT_EQ(status, 200) << body << "\nA:\n" << a->Stderr();
    EXPECT_EQ(peer_.Fetch(UrlOf(body)), std::make_pair(200, newer));
    EXPECT_EQ(peer_.GetObject("shared", key), newer);
    EXPECT_EQ(peer_.GetMetadata("shared", key, "qel-version"), newer_version);
  }
  EXPECT_NE(a->Stderr().find("superseded"), std::string::npos) << a->Stderr();
}

TEST_F(S3InstancesTest, AWaitForAKilledInstancesSaveEndsWhenItsMarkLapses) {
  gate_.Set(TcpGate::Mode::kRefuse);
  auto a = Start(dir_a_, gate_.url());
  auto b = Start(dir_b_, peer_.endpoint());
  ASSERT_EQ(Save(*a, "shared/orphan.png", "orphan"), 204);
  const auto killed = Clock::now();
  ASSERT_NE(a->Stop(SIGKILL), -1);
  const auto [status, body] = Presign(*b, "shared/orphan.png");
  const auto waited = Clock::now() - killed;
  EXPECT_EQ(status, 200) << body;  // not 503: the mark lapsed within the wait bound
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, qel::testing::WallClockBound(25s));
  // A's next start stores the save it acknowledged.
  gate_.Set(TcpGate::Mode::kOpen);
  a = Start(dir_a_, gate_.url());
  EXPECT_EQ(Presign(*a, "shared/orphan.png").first, 200);
  EXPECT_EQ(peer_.GetObject("shared", "orphan.png"), "orphan");
}

}  // namespace
}  // namespace qel::testing
