// Drills of the S3 store's spool against the signature-checking S3 peer, with
// a TCP gate in between that can refuse connections or hold S3's answers:
// kills at each stage of a save, an outage longer than a request's own
// retries, failures that never pass (remembered across restarts), a full
// spool, damaged entries, a store set up with no region, and what GET /get
// answers for an empty object and while S3 is away.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/service.h"
#include "support/eventually.h"
#include "support/http_wire.h"
#include "support/process.h"
#include "support/s3_peer.h"
#include "support/tcp_gate.h"
#include "support/wall_clock.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;
using Mode = TcpGate::Mode;

class S3SpoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new S3Peer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(peer_->ok()) << "the S3 peer did not start";
    gate_ = std::make_unique<TcpGate>(peer_->port());
    ASSERT_TRUE(gate_->ok());
    static int counter = 0;
    bucket_ = "qel-spool-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    ASSERT_TRUE(peer_->CreateBucket(bucket_));
  }

  // The service's environment: S3 through the gate, plus `extra`.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = peer_->ClientEnv();
    env["PROFILE"] = "legacy,s3";
    env["HOME"] = home_.path();
    env["AWS_ENDPOINT_URL_S3"] = gate_->url();
    for (auto& [k, v] : extra) env[k] = v;
    return BaseEnv(env);
  }

  void Start(std::map<std::string, std::string> extra = {}) {
    service_.reset();
    service_ = std::make_unique<Service>(ServiceOptions{"", home_.path(), Env(extra)});
    ASSERT_TRUE(service_->WaitReady()) << service_->Stderr();
  }
  void Kill() { ASSERT_NE(service_->Stop(SIGKILL), -1); }

  static HttpResponse Ask(const std::string& raw) {
    auto r = Exchange(raw);
    EXPECT_TRUE(r.has_value());
    return r.value_or(HttpResponse{});
  }
  std::string Path(const std::string& key) const { return bucket_ + "/" + key; }
  int Save(const std::string& key, const std::string& bytes) {
    return Ask(Post("/save",
                    R"({"path":")" + Path(key) + R"(","content":")" + Base64Encode(bytes) + "\"}"))
        .status;
  }
  HttpResponse Presign(const std::string& key) { return Ask(Get("/presign?path=" + Path(key))); }
  HttpResponse Fetch(const std::string& key) { return Ask(Get("/get?path=" + Path(key))); }

  // The presign of `key` gives a URL that fetches `bytes` through the front.
  void ExpectStored(const std::string& key, const std::string& bytes) {
    auto presigned = Presign(key);
    ASSERT_EQ(presigned.status, 200) << key << " " << presigned.body;
    auto [status, body] = peer_->Fetch(UrlOf(presigned));
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(body == bytes) << key << ": " << body.size() << " bytes, not " << bytes.size();
  }

  // GET of `target` on the admin port `admin`: {status, body}.
  static std::pair<int, std::string> Admin(int admin, const std::string& target) {
    return wire::RequestOnce(
        admin, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }
  // The value of an unlabelled sample of /metrics, -1 when absent.
  static double Sample(int admin, const std::string& name) {
    const std::string text = Admin(admin, "/metrics").second;
    const auto at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + name.size() + 2));
  }

  std::vector<std::string> Entries(const std::string& sub = "") const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& item :
         std::filesystem::directory_iterator(home_.path() + "/s3-spool/" + sub, ec))
      if (item.path().extension() == ".entry") names.push_back(item.path().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  size_t StderrLines(const std::string& a, const std::string& b = "") const {
    const std::string err = service_->Stderr();
    size_t n = 0, start = 0;
    while (start < err.size()) {
      size_t end = err.find('\n', start);
      if (end == std::string::npos) end = err.size();
      const std::string line = err.substr(start, end - start);
      n += line.find(a) != std::string::npos && line.find(b) != std::string::npos;
      start = end + 1;
    }
    return n;
  }

  static S3Peer* peer_;
  std::unique_ptr<TcpGate> gate_;
  TempDir home_;
  std::string bucket_;
  std::unique_ptr<Service> service_;
};

S3Peer* S3SpoolTest::peer_ = nullptr;

// SIGKILL before any upload started, in the middle of a multipart upload, and
// after S3 stored an object but before its answer came back: after a restart
// every acknowledged save is in S3 with its bytes, the newest per path, and
// the spool is empty.
TEST_F(S3SpoolTest, AKillAtAnyStageLosesNoAcknowledgedSave) {
  struct Stage {
    const char* name;
    Mode gate;  // while the saves are made
    std::vector<std::pair<std::string, std::string>> saves;
    // Until when to wait before the kill.
    std::function<bool()> ready;
  };
  const std::string big = Pattern(24 << 20, 3);
  const std::string small = Pattern(3000, 4);
  auto part_seen = [&] {
    for (const auto& r : peer_->Requests())
      if (r.query.find("partNumber=") != std::string::npos && r.status == 200) return true;
    return false;
  };
  std::vector<Stage> stages = {
      {"before the upload starts",
       Mode::kRefuse,
       {{"a", Pattern(1000, 1)}, {"b", Pattern(7 << 20, 2)}, {"a", Pattern(2000, 5)}},
       [] { return true; }},
      {"mid-multipart", Mode::kOpen, {{"big", big}}, part_seen},
      {"stored, answer not yet back",
       Mode::kHoldAnswers,
       {{"held", small}},
       [&] { return peer_->GetObject(bucket_, "held") == small; }},
  };
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.name);
    peer_->ClearRequests();
    gate_->Set(stage.gate);
    Start();
    std::map<std::string, std::string> newest;
    for (const auto& [key, bytes] : stage.saves) {
      ASSERT_EQ(Save(key, bytes), 204);
      newest[key] = bytes;
    }
    ASSERT_TRUE(Eventually(stage.ready));
    Kill();
    EXPECT_FALSE(Entries().empty());
    gate_->Set(Mode::kOpen);
    Start();
    for (const auto& [key, bytes] : newest) ExpectStored(key, bytes);
    EXPECT_TRUE(Entries().empty());
  }
}

// S3 refuses connections for far longer than one request's own retries: saves
// are still taken, presigns of them answer 503 after the wait bound, reads
// answer 503 (not 404), and once S3 is back every save arrives.
TEST_F(S3SpoolTest, AnOutageLongerThanTheRequestRetriesLosesNothing) {
  Start({{"PENDING_WAIT_TIMEOUT", "1"}});
  ASSERT_EQ(Save("before", "stored before the outage"), 204);
  ExpectStored("before", "stored before the outage");
  gate_->Set(Mode::kRefuse);
  std::vector<std::string> keys;
  for (int i = 0; i < 5; ++i) {
    keys.push_back("during-" + std::to_string(i));
    ASSERT_EQ(Save(keys.back(), Pattern(100000, i)), 204);
  }
  const auto start = std::chrono::steady_clock::now();
  auto waiting = Presign(keys[0]);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(waiting.status, 503);
  EXPECT_TRUE(waiting.HasHeader("Retry-After"));
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, qel::testing::WallClockBound(5s));
  auto away = Fetch("before");
  EXPECT_EQ(away.status, 503);
  EXPECT_TRUE(away.HasHeader("Retry-After"));
  // Longer than the request's retries take, then S3 comes back.
  ASSERT_TRUE(Eventually([&] { return StderrLines("S3 upload of", "retrying") > 0; }));
  std::this_thread::sleep_for(3s);
  gate_->Set(Mode::kOpen);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Eventually([&] { return peer_->GetObject(bucket_, keys[i]).has_value(); }));
    ExpectStored(keys[i], Pattern(100000, i));
  }
  EXPECT_EQ(StderrLines("kept as"), 0u);
  EXPECT_TRUE(Entries().empty());
}

// Failures that never pass fail at once: one log line naming the path and
// S3's reason, the entry kept in failed/, and a presign of the path is 404.
TEST_F(S3SpoolTest, AFailureThatNeverPassesIsLoggedKeptAndAnswered404) {
  struct Case {
    const char* name;
    std::string path;
    std::map<std::string, std::string> env;
    std::string reason;
  };
  const Case cases[] = {
      {"no such bucket", "no-such-bucket-" + bucket_ + "/x.png", {}, "NoSuchBucket"},
      {"wrong credentials", bucket_ + "/y.png", {{"AWS_SECRET_ACCESS_KEY", "wrong"}}, "403"},
  };
  size_t kept = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.env);
    ASSERT_EQ(Ask(Post("/save", R"({"path":")" + c.path + R"(","content":"eA=="})")).status, 204);
    EXPECT_EQ(Ask(Get("/presign?path=" + c.path)).status, 404);
    EXPECT_EQ(StderrLines("S3 upload of " + c.path + " failed"), 1u) << service_->Stderr();
    EXPECT_EQ(StderrLines("S3 upload of " + c.path, c.reason), 1u) << service_->Stderr();
    EXPECT_EQ(Entries("failed").size(), ++kept);
    EXPECT_TRUE(Entries().empty());
  }
}

TEST_F(S3SpoolTest, AFullSpoolHoldsTheNextSaveUntilThereIsRoom) {
  gate_->Set(Mode::kRefuse);
  Start({{"S3_SPOOL_MAX_BYTES", "3000000"}});
  ASSERT_EQ(Save("first", Pattern(2000000, 1)), 204);
  auto second = std::async(std::launch::async, [&] { return Save("second", Pattern(2000000, 2)); });
  EXPECT_EQ(second.wait_for(1s), std::future_status::timeout);  // held: the spool is full
  gate_->Set(Mode::kOpen);
  EXPECT_EQ(second.get(), 204);
  ExpectStored("first", Pattern(2000000, 1));
  ExpectStored("second", Pattern(2000000, 2));
}

// The drills above depend on the gate switching at once: refusing means no
// connection gets through, even while its acceptor is waiting on the old
// socket, and opening right after listens on the same port again.
TEST_F(S3SpoolTest, TheGateRefusesAndReopensAtOnce) {
  auto connects = [&] {
    const int fd = wire::ConnectLoopback(gate_->port());
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  };
  // While refusing, the port stays the gate's: another listener there would
  // answer the service's uploads in the peer's place.
  auto someone_else_binds = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(gate_->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    gate_->Set(Mode::kRefuse);
    EXPECT_FALSE(connects());
    EXPECT_FALSE(someone_else_binds());
    ASSERT_TRUE(gate_->Set(Mode::kOpen));
    EXPECT_TRUE(connects());
  }
}

// Entries damaged on disk are set aside at start (logged), never uploaded;
// the service starts and works.
TEST_F(S3SpoolTest, DamagedEntriesAreSetAsideAtStart) {
  gate_->Set(Mode::kRefuse);
  Start();
  ASSERT_EQ(Save("torn", Pattern(5000, 1)), 204);
  ASSERT_EQ(Save("kept", Pattern(5000, 2)), 204);
  Kill();
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  // A write torn by a crash: its head is whole, its content cut short.
  std::filesystem::resize_file(entries[0], 1000);
  std::ofstream(home_.path() + "/s3-spool/00000000000000009999.entry") << "not an entry";
  ASSERT_TRUE(gate_->Set(Mode::kOpen));
  const int admin = FreeLoopbackPort();
  Start({{"ADMIN_ADDR", "127.0.0.1:" + std::to_string(admin)}});
  ASSERT_TRUE(WaitForPort(admin, 5s));
  EXPECT_EQ(StderrLines("spool: entry", "set aside"), 2u) << service_->Stderr();
  // The operator learns which save was lost where the head still says.
  EXPECT_EQ(StderrLines("(a save of " + Path("torn") + ")", "set aside"), 1u) << service_->Stderr();
  EXPECT_EQ(Sample(admin, "qel_spool_torn_total"), 2.0);
  EXPECT_EQ(Entries("torn").size(), 2u);
  ExpectStored("kept", Pattern(5000, 2));
  EXPECT_FALSE(peer_->GetObject(bucket_, "torn").has_value());
  ASSERT_EQ(Save("after", "x"), 204);
  ExpectStored("after", "x");
}

// A save that failed for good (wrong credentials) is replayed from failed/
// after a newer save of its path was stored: the replay finds the newer save
// in S3 and leaves it there.
TEST_F(S3SpoolTest, AReplayedOlderSaveLeavesTheNewerOneInS3) {
  Start({{"AWS_SECRET_ACCESS_KEY", "wrong"}});
  ASSERT_EQ(Save("photo.bin", "the older save"), 204);
  EXPECT_EQ(Presign("photo.bin").status, 404);
  ASSERT_EQ(Entries("failed").size(), 1u);
  Kill();
  Start();  // the credentials fixed
  ASSERT_EQ(Save("photo.bin", "the newer save"), 204);
  ExpectStored("photo.bin", "the newer save");
  const auto newer_version = peer_->GetMetadata(bucket_, "photo.bin", "qel-version");
  ASSERT_TRUE(newer_version.has_value());
  Kill();
  // As the README says: move the entry back into the spool and start again.
  const std::string failed = Entries("failed")[0];
  std::filesystem::rename(
      failed, home_.path() + "/s3-spool/" + std::filesystem::path(failed).filename().string());
  Start();
  ASSERT_TRUE(Eventually([&] { return Entries().empty(); }));
  ExpectStored("photo.bin", "the newer save");
  EXPECT_EQ(peer_->GetMetadata(bucket_, "photo.bin", "qel-version"), newer_version);
  EXPECT_EQ(StderrLines("S3 upload of " + Path("photo.bin"), "superseded"), 1u)
      << service_->Stderr();
}

// Readiness follows what S3 does: ready while S3 answers, 503 once uploads
// have failed for longer than S3_UNREADY_AFTER (the body says since when and
// how much is spooled), ready again once the backlog is stored; the gauges
// say the same.
TEST_F(S3SpoolTest, ReadinessSaysWhenUploadsHaveFailedTooLong) {
  const int admin = FreeLoopbackPort();
  Start({{"S3_UNREADY_AFTER", "1"}, {"ADMIN_ADDR", "127.0.0.1:" + std::to_string(admin)}});
  ASSERT_TRUE(WaitForPort(admin, 5s));
  auto ready = [&] {
    return wire::RequestOnce(
        admin, "GET /readyz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  };
  auto gauge = [&](const std::string& name) {
    auto [status, text] = wire::RequestOnce(
        admin, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const auto at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + name.size() + 2));
  };
  ASSERT_EQ(Save("first", "x"), 204);
  ExpectStored("first", "x");
  // The presign is answered once the save is stored; the upload's own
  // bookkeeping (the backlog) ends just after.
  int status = 0;
  std::string body;
  EXPECT_TRUE(Eventually(
      [&] {
        std::tie(status, body) = ready();
        return status == 200 &&
               body.find(R"("s3":{"reachable":true,"backlog":0)") != std::string::npos;
      },
      10s))
      << status << " " << body;
  EXPECT_EQ(gauge("qel_s3_reachable"), 1.0);

  gate_->Set(Mode::kRefuse);
  ASSERT_EQ(Save("during", "y"), 204);
  ASSERT_TRUE(Eventually([&] { return ready().first == 503; }, 30s));
  std::tie(status, body) = ready();
  EXPECT_NE(body.find("S3: uploads failing for"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("reachable":false)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("backlog":1)"), std::string::npos) << body;
  EXPECT_EQ(gauge("qel_s3_reachable"), 0.0);
  EXPECT_GE(gauge("qel_s3_oldest_pending_seconds"), 1.0);

  gate_->Set(Mode::kOpen);
  ASSERT_TRUE(Eventually([&] { return ready().first == 200; }));
  ExpectStored("during", "y");
  EXPECT_EQ(gauge("qel_s3_oldest_pending_seconds"), 0.0);
}

// After an outage long enough for the back-off to have grown to seconds, the
// backlog starts draining within about a second of S3 answering again: a
// probe of the bucket once a second ends the back-off. Each upload retry is
// counted by its reason, and the probes apart.
TEST_F(S3SpoolTest, TheBacklogDrainsSoonAfterAnOutageEnds) {
  const int admin = FreeLoopbackPort();
  Start({{"ADMIN_ADDR", "127.0.0.1:" + std::to_string(admin)}});
  ASSERT_TRUE(WaitForPort(admin, 5s));
  auto counter = [&](const std::string& series) {
    auto [status, text] = wire::RequestOnce(
        admin, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const auto at = text.find("\n" + series + " ");
    return at == std::string::npos ? 0.0 : std::stod(text.substr(at + series.size() + 2));
  };
  ASSERT_EQ(Save("before", "x"), 204);
  ExpectStored("before", "x");
  gate_->Set(Mode::kRefuse);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Save("held-" + std::to_string(i), Pattern(50000, i)), 204);
  // Back-offs of 0.5, 1, 2, 4 and 8 s (each at least half that) have begun
  // by now: without the probe the next attempt could be seconds away.
  std::this_thread::sleep_for(12s);
  EXPECT_GE(counter(R"(qel_s3_retries_total{reason="unavailable"})"), 4.0);
  EXPECT_GE(counter(R"(qel_s3_probes_total{result="failed"})"), 3.0);
  gate_->Set(Mode::kOpen);
  const auto reopened = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return peer_->GetObject(bucket_, "held-0").has_value(); }, 30s));
  const auto took = std::chrono::steady_clock::now() - reopened;
  std::fprintf(
      stderr, "first save stored %lld ms after S3 answered again\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(took, 3s);
#endif
  for (int i = 0; i < 5; ++i) ExpectStored("held-" + std::to_string(i), Pattern(50000, i));
  EXPECT_GE(counter(R"(qel_s3_probes_total{result="answered"})"), 1.0);
}

// Two instances started in one folder would share the default spool: the
// second stops at start-up, naming the folder and the setting, and leaves
// the first one's entries alone; once the first has ended the spool is free.
TEST_F(S3SpoolTest, ASecondInstanceOnTheSameSpoolStopsAtStartUp) {
  Start();
  ASSERT_EQ(Save("held.bin", "first"), 204);
  Service second({"", home_.path(), Env()});
  EXPECT_EQ(second.Wait(10s), 2) << second.Stderr();
  EXPECT_NE(second.Stderr().find(home_.path() + "/s3-spool"), std::string::npos) << second.Stderr();
  EXPECT_NE(second.Stderr().find("S3_SPOOL_DIR"), std::string::npos);
  Kill();  // (requests go to the service started last)
  Start();
  ExpectStored("held.bin", "first");
}

// A path whose newest save failed answers 404 after a restart too (not a
// URL to nothing), until a newer save of it is stored; a failed save older
// than what S3 holds is not held against the path after a restart.
TEST_F(S3SpoolTest, AFailedSaveIsRememberedAcrossRestarts) {
  Start({{"AWS_SECRET_ACCESS_KEY", "wrong"}});
  ASSERT_EQ(Save("photo.bin", "never stored"), 204);
  ASSERT_EQ(Presign("photo.bin").status, 404);
  ASSERT_EQ(Entries("failed").size(), 1u);
  Kill();
  Start();  // the credentials fixed
  EXPECT_EQ(Presign("photo.bin").status, 404);
  EXPECT_EQ(Presign("photo.bin").status, 404);
  EXPECT_EQ(Presign("other.bin").status, 200);
  ASSERT_EQ(Save("photo.bin", "the newer save"), 204);
  ExpectStored("photo.bin", "the newer save");
  Kill();
  // failed/ still holds the older save; S3 holds a newer one.
  ASSERT_EQ(Entries("failed").size(), 1u);
  Start();
  ExpectStored("photo.bin", "the newer save");
}

// With no region nothing could ever be signed: saves are answered 503 "store
// not configured" and never spooled, presigns stay 404, and /readyz says why.
TEST_F(S3SpoolTest, WithNoRegionSavesAreRefusedUnspooledAndReadinessSaysWhy) {
  const int admin = FreeLoopbackPort();
  Start({{"AWS_REGION_NAME", ""}, {"ADMIN_ADDR", "127.0.0.1:" + std::to_string(admin)}});
  ASSERT_TRUE(WaitForPort(admin, 5s));
  for (const char* key : {"a.png", "b/c.png"}) {
    SCOPED_TRACE(key);
    auto saved = Ask(Post("/save", R"({"path":")" + Path(key) + R"(","content":"eA=="})"));
    EXPECT_EQ(saved.status, 503);
    EXPECT_EQ(saved.body, R"({"error":"store not configured"})");
    EXPECT_EQ(Presign(key).status, 404);
  }
  EXPECT_TRUE(Entries().empty());
  EXPECT_TRUE(Entries("failed").empty());
  EXPECT_EQ(StderrLines("S3 store not configured", "no region"), 1u) << service_->Stderr();
  auto [status, body] = Admin(admin, "/readyz");
  EXPECT_EQ(status, 503);
  EXPECT_NE(body.find("S3: no region"), std::string::npos) << body;
}

// A save that finds no spool room within PENDING_WAIT_TIMEOUT is answered 503
// with Retry-After, not held for ever nor answered 500; the log says so once.
TEST_F(S3SpoolTest, ASaveThatFindsNoSpoolRoomInTimeIsAnswered503) {
  gate_->Set(Mode::kRefuse);
  Start({{"S3_SPOOL_MAX_BYTES", "3000000"}, {"PENDING_WAIT_TIMEOUT", "1"}});
  ASSERT_EQ(Save("first", Pattern(2000000, 1)), 204);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto refused = Ask(Post("/save", R"({"path":")" + Path("second") + R"(","content":")" +
                                         Base64Encode(Pattern(2000000, 2)) + "\"}"));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.Header("Retry-After"), "5");
    EXPECT_EQ(refused.body, R"({"error":"store out of room"})");
  }
  EXPECT_EQ(StderrLines("S3 spool out of room", Path("second")), 1u) << service_->Stderr();
  EXPECT_EQ(Entries().size(), 1u);
  gate_->Set(Mode::kOpen);
  // A presign waits only a second here: the upload may still be in back-off.
  ASSERT_TRUE(Eventually([&] { return Entries().empty(); }));
  ExpectStored("first", Pattern(2000000, 1));
  ASSERT_EQ(Save("second", Pattern(2000000, 2)), 204);
  ExpectStored("second", Pattern(2000000, 2));
}

// The threads of process `pid`, as the kernel counts them.
int ThreadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Saves that find the spool full wait for room holding no thread: 32 wait,
// one after another, while the service's thread count stays put; once S3
// answers again and room is made, each is answered 204 and stored.
TEST_F(S3SpoolTest, SavesWaitingForSpoolRoomHoldNoThread) {
  gate_->Set(Mode::kRefuse);
  const int admin = FreeLoopbackPort();
  Start({{"S3_SPOOL_MAX_BYTES", "200000"},
         {"PENDING_WAIT_TIMEOUT", "120"},
         {"ADMIN_ADDR", "127.0.0.1:" + std::to_string(admin)}});
  ASSERT_TRUE(WaitForPort(admin, 5s));
  ASSERT_EQ(Save("first", Pattern(190000, 1)), 204);
  // Counted once the first save waits: what any wait needs (the spool's
  // timer, the admin port's worker) has started by then.
  int threads = 0;
  constexpr int kSaves = 32;
  std::vector<std::unique_ptr<wire::Reader>> readers;
  std::vector<int> fds;
  for (int i = 0; i < kSaves; ++i) {
    const std::string body = R"({"path":")" + Path("w" + std::to_string(i)) + R"(","content":")" +
                             Base64Encode(Pattern(20000, 10 + i)) + R"("})";
    const int fd = wire::ConnectLoopback(service_->port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    readers.push_back(std::make_unique<wire::Reader>(fd));
    ASSERT_TRUE(wire::WriteAll(fd, Post("/save", body)));
    // One at a time: a wait that held a thread would take one more each time.
    const std::string waiting = std::to_string(i + 1) + (i == 0 ? " save waits" : " saves wait");
    ASSERT_TRUE(Eventually([&] {
      return Admin(admin, "/readyz").second.find(waiting) != std::string::npos;
    })) << i;
    if (i == 0) threads = ThreadsOf(service_->pid());
  }
  EXPECT_LE(ThreadsOf(service_->pid()), threads + 3);
  gate_->Set(Mode::kOpen);
  for (int i = 0; i < kSaves; ++i) {
    auto head = readers[i]->ReadHead();
    ASSERT_TRUE(head.has_value()) << i;
    EXPECT_EQ(wire::ParseHead(*head).start_line.substr(9, 3), "204") << i;
    ::close(fds[i]);
  }
  for (int i = 0; i < kSaves; i += 7) ExpectStored("w" + std::to_string(i), Pattern(20000, 10 + i));
}

TEST_F(S3SpoolTest, ASpoolThatIsNoWritableFolderStopsStartUp) {
  std::ofstream(home_.path() + "/not-a-folder") << "x";
  Service service({"", home_.path(), Env({{"S3_SPOOL_DIR", home_.path() + "/not-a-folder"}})});
  EXPECT_FALSE(service.WaitReady(5s));
  EXPECT_NE(service.Wait(5s), 0);
  EXPECT_NE(service.Stderr().find("spool"), std::string::npos) << service.Stderr();
}

// GET /get: an empty object is 200 with no body, a large one comes whole, a
// missing one is 404, and any read S3 cannot answer is 503.
TEST_F(S3SpoolTest, ReadsTellEmptyMissingAndUnavailableApart) {
  Start();
  ASSERT_EQ(Save("empty.bin", ""), 204);
  ExpectStored("empty.bin", "");
  auto empty = Fetch("empty.bin");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.Header("Content-Length"), "0");
  const std::string large = Pattern(23 << 20, 9);
  ASSERT_TRUE(peer_->PutObject(bucket_, "large.bin", large));
  auto whole = Fetch("large.bin");
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == large) << whole.body.size();
  EXPECT_EQ(Fetch("missing.bin").status, 404);
  gate_->Set(Mode::kRefuse);
  EXPECT_EQ(Fetch("empty.bin").status, 503);
  EXPECT_EQ(Fetch("missing.bin").status, 503);  // S3 cannot say it is missing
}

}  // namespace
}  // namespace qel::testing
