// The service with PROFILE=legacy,s3 against a real S3-compatible peer on
// loopback whose front checks every signature: what lands in S3, what the
// endpoints answer, the credential sources, start-up faults and the drain on
// stop.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/service.h"
#include "support/http_wire.h"
#include "support/process.h"
#include "support/s3_peer.h"
#include "support/stub_http_server.h"
#include "support/tcp_gate.h"
#include "support/wall_clock.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;

std::string SaveBody(const std::string& path, const std::string& bytes,
                     const std::string& properties = "") {
  std::string body = R"({"path":")" + path + R"(","content":")" + Base64Encode(bytes) + '"';
  if (!properties.empty()) body += R"(,"properties":)" + properties;
  return body + "}";
}

// The URL of a presign answer (a JSON string), or "" when it is not one.
void WriteText(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

class S3StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new S3Peer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(peer_->ok()) << "the S3 peer did not start";
    static int counter = 0;
    bucket_ = "qel-it-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    ASSERT_TRUE(peer_->CreateBucket(bucket_));
  }

  // The peer's variables plus `extra`; an empty value in `extra` removes one.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = peer_->ClientEnv();
    env["PROFILE"] = "legacy,s3";
    env["HOME"] = home_.path();  // no stray ~/.aws of the machine
    for (auto& [k, v] : extra) {
      if (v.empty())
        env.erase(k);
      else
        env[k] = v;
    }
    return BaseEnv(env);
  }

  void Start(std::map<std::string, std::string> env) {
    service_.reset();
    service_ = std::make_unique<Service>(ServiceOptions{"", home_.path(), std::move(env)});
    ASSERT_TRUE(service_->WaitReady()) << service_->Stderr();
  }

  static HttpResponse Ask(const std::string& raw) {
    auto r = Exchange(raw);
    EXPECT_TRUE(r.has_value());
    return r.value_or(HttpResponse{});
  }
  HttpResponse Save(const std::string& path, const std::string& bytes,
                    const std::string& properties = "") {
    return Ask(Post("/save", SaveBody(path, bytes, properties)));
  }
  HttpResponse Presign(const std::string& path) { return Ask(Get("/presign?path=" + path)); }
  HttpResponse Fetch(const std::string& path) { return Ask(Get("/get?path=" + path)); }

  // Presign waits for the save of `path`; its URL must fetch `bytes` through
  // the signature-checking front.
  void ExpectStored(const std::string& path, const std::string& bytes) {
    auto presigned = Presign(path);
    ASSERT_EQ(presigned.status, 200) << path;
    std::string url = UrlOf(presigned);
    ASSERT_EQ(url.rfind(peer_->endpoint() + "/", 0), 0u) << url;
    auto [status, body] = peer_->Fetch(url);
    EXPECT_EQ(status, 200) << url;
    EXPECT_TRUE(body == bytes) << path << ": " << body.size() << " bytes, not " << bytes.size();
  }

  static S3Peer* peer_;
  TempDir home_;
  std::string bucket_;
  std::unique_ptr<Service> service_;
};

S3Peer* S3StoreTest::peer_ = nullptr;

TEST_F(S3StoreTest, SavedBytesAndTypeLandInS3AndThePresignedUrlIsCached) {
  Start(Env());
  const std::string bytes = Pattern(3000, 1);
  const std::string path = bucket_ + "/dir/photo.png";
  EXPECT_EQ(Save(path, bytes).status, 204);
  ExpectStored(path, bytes);  // presign right after the save waits for it
  EXPECT_EQ(peer_->GetObject(bucket_, "dir/photo.png"), bytes);
  EXPECT_EQ(peer_->GetContentType(bucket_, "dir/photo.png"), "image/png");

  // Keys are sent exactly as signed, "." and ".." elements included.
  const std::string dotted = bucket_ + "/a/./b/../c.png";
  EXPECT_EQ(Save(dotted, "dots").status, 204);
  ExpectStored(dotted, "dots");
  EXPECT_EQ(peer_->GetObject(bucket_, "a/./b/../c.png"), "dots");

  // A declared type wins over the extension.
  EXPECT_EQ(Save(bucket_ + "/doc", "{}", R"({"mimeType":"application/json"})").status, 204);
  ExpectStored(bucket_ + "/doc", "{}");
  EXPECT_EQ(peer_->GetContentType(bucket_, "doc"), "application/json");

  // The second presign is the cached URL, character for character.
  const std::string first = UrlOf(Presign(path));
  EXPECT_EQ(UrlOf(Presign(path)), first);
  EXPECT_NE(first.find("X-Amz-Expires=3600"), std::string::npos) << first;

  // GET /get reads S3 itself.
  auto fetched = Fetch(path);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.Header("Content-Type"), "image/png");
  EXPECT_TRUE(fetched.body == bytes);

  for (const auto& request : peer_->Requests())
    EXPECT_TRUE(request.signature_ok) << request.method << " " << request.path;
}

// What reaches S3 for each size: one PutObject up to one part, else a
// multipart upload with parts of exactly 5 MiB and the rest.
TEST_F(S3StoreTest, ObjectSizesTakeOnePutOrTheExactParts) {
  Start(Env());
  struct Case {
    size_t size;
    std::vector<long> parts;  // empty: one PutObject
  };
  const Case cases[] = {
      {0, {}}, {5242880, {}}, {5242881, {5242880, 1}}, {10485760, {5242880, 5242880}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string key = "size-" + std::to_string(c.size);
    const std::string bytes = Pattern(c.size, static_cast<unsigned>(c.size));
    peer_->ClearRequests();
    ASSERT_EQ(Save(bucket_ + "/" + key, bytes).status, 204);
    ExpectStored(bucket_ + "/" + key, bytes);

    std::vector<long> puts, parts;
    int creates = 0, completes = 0;
    for (const auto& r : peer_->Requests()) {
      if (r.presigned || r.path.find(key) == std::string::npos) continue;
      if (r.method == "PUT" && r.query.find("partNumber=") != std::string::npos)
        parts.push_back(r.body_bytes);
      else if (r.method == "PUT")
        puts.push_back(r.body_bytes);
      else if (r.method == "POST" && r.query.find("uploads") == 0)
        ++creates;
      else if (r.method == "POST" && r.query.find("uploadId=") != std::string::npos)
        ++completes;
    }
    std::sort(parts.begin(), parts.end(), std::greater<>());
    if (c.parts.empty()) {
      EXPECT_EQ(puts, std::vector<long>{static_cast<long>(c.size)});
      EXPECT_EQ(creates + completes, 0);
    } else {
      EXPECT_TRUE(puts.empty());
      EXPECT_EQ(parts, c.parts);
      EXPECT_EQ(creates, 1);
      EXPECT_EQ(completes, 1);
    }
  }
}

TEST_F(S3StoreTest, LargeObjectsAreFetchedInRangesWithTheSameBytes) {
  Start(Env());
  const std::string bytes = Pattern(12000000, 7);
  ASSERT_TRUE(peer_->PutObject(bucket_, "big.bin", bytes));
  peer_->ClearRequests();
  auto fetched = Fetch(bucket_ + "/big.bin");
  ASSERT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.Header("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(fetched.body == bytes) << fetched.body.size();
  int gets = 0;
  for (const auto& r : peer_->Requests()) gets += r.method == "GET";
  // Ranges of 256 KiB (the first ones, which a client that stops reading
  // would hold) to 1 MiB, each asked for once.
  EXPECT_GE(gets, 12000000 / (1 << 20));
  EXPECT_LE(gets, 12000000 / (256 << 10) + 1);
}

TEST_F(S3StoreTest, MissingObjectsAndPathsWithoutAKeyAre404) {
  Start(Env());
  auto missing = Fetch(bucket_ + "/missing.png");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  // No "/" (no key), an empty bucket, an empty key: a store error, not a 500.
  for (const std::string& path : {std::string("nokey"), std::string("/key"), bucket_ + "/"}) {
    SCOPED_TRACE(path);
    auto presigned = Presign(path);
    EXPECT_EQ(presigned.status, 404);
    EXPECT_EQ(presigned.body, "");
    EXPECT_EQ(Fetch(path).status, 404);
  }
  // A save without a key could never be stored: refused at once (400),
  // nothing spooled or sent, and the next save goes through.
  peer_->ClearRequests();
  for (const std::string& path : {std::string("nokey"), bucket_ + "/"}) {
    SCOPED_TRACE(path);
    auto refused = Save(path, "x");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"error":"bad request"})");
    EXPECT_EQ(Presign(path).status, 404);
  }
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator(home_.path() + "/s3-spool", ec))
    EXPECT_NE(item.path().extension(), ".entry") << item.path();
  EXPECT_EQ(Save(bucket_ + "/after", "y").status, 204);
  ExpectStored(bucket_ + "/after", "y");
  for (const auto& r : peer_->Requests()) EXPECT_EQ(r.path.find("nokey"), std::string::npos);
}

// With S3_BUCKETS, a bucket off the list is out of reach even where the
// credentials could read or write it: its objects are 404 to GET and presign,
// a save into it is 400, and S3 is never asked.
TEST_F(S3StoreTest, S3BucketsLimitsWhatIsReadPresignedAndWritten) {
  const std::string off_list = bucket_ + "-private";
  ASSERT_TRUE(peer_->CreateBucket(off_list));
  ASSERT_TRUE(peer_->PutObject(off_list, "db/secret.txt", "secret"));
  Start(Env({{"S3_BUCKETS", "some-other, " + bucket_}}));
  peer_->ClearRequests();
  const std::string secret = off_list + "/db/secret.txt";
  EXPECT_EQ(Fetch(secret).status, 404);
  EXPECT_EQ(Presign(secret).status, 404);
  auto saved = Save(off_list + "/planted.txt", "planted");
  EXPECT_EQ(saved.status, 400);
  EXPECT_EQ(saved.body, R"({"error":"bad request"})");
  EXPECT_EQ(Presign(off_list + "/planted.txt").status, 404);
  for (const auto& r : peer_->Requests()) EXPECT_EQ(r.path.find(off_list), std::string::npos);

  EXPECT_EQ(Save(bucket_ + "/listed.txt", "listed").status, 204);
  ExpectStored(bucket_ + "/listed.txt", "listed");
  auto listed = Fetch(bucket_ + "/listed.txt");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, "listed");
  EXPECT_EQ(peer_->GetObject(off_list, "planted.txt"), std::nullopt);
}

TEST_F(S3StoreTest, AFailedSaveAnswersItsWaiters404) {
  Start(Env());
  // Two large saves keep the worker busy, so the presign below registers
  // while the failing save is still queued.
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(Save(bucket_ + "/busy" + std::to_string(i), Pattern(8 << 20, i)).status, 204);
  const std::string doomed = "no-such-bucket-" + bucket_ + "/x.png";
  ASSERT_EQ(Save(doomed, "x").status, 204);
  auto waiting = Presign(doomed);
  EXPECT_EQ(waiting.status, 404);
  EXPECT_EQ(waiting.body, "");
  // The failure is remembered: a later presign is no URL to a missing object.
  EXPECT_EQ(Presign(doomed).status, 404);
}

// The threads of process `pid` (/proc), or -1.
int ThreadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Presigns of a path whose save is still uploading wait for it holding no
// thread: while many wait, the service has the threads it had; all are
// answered once the upload lands; a wait that outlasts PENDING_WAIT_TIMEOUT
// is answered 503.
TEST_F(S3StoreTest, PresignsOfAPendingPathWaitHoldingNoThread) {
  TcpGate gate(peer_->port());
  ASSERT_TRUE(gate.ok());
  for (const bool lands : {true, false}) {
    SCOPED_TRACE(lands ? "the upload lands" : "the wait ends first");
    ASSERT_TRUE(gate.Set(TcpGate::Mode::kOpen));
    Start(Env({{"AWS_ENDPOINT_URL_S3", gate.url()}, {"PENDING_WAIT_TIMEOUT", lands ? "60" : "1"}}));
    const std::string path = bucket_ + (lands ? "/held.png" : "/late.png");
    ASSERT_EQ(Fetch(bucket_ + "/nothing-yet").status, 404);  // the pools have started
    const int threads_before = ThreadsOf(service_->pid());
    ASSERT_TRUE(gate.Set(TcpGate::Mode::kHoldAnswers));
    ASSERT_EQ(Save(path, "held bytes").status, 204);
    constexpr int kPresigns = 64;
    std::vector<std::unique_ptr<Connection>> waiting;
    for (int i = 0; i < kPresigns; ++i) {
      waiting.push_back(std::make_unique<Connection>());
      ASSERT_TRUE(
          waiting.back()->Send("GET /presign?path=" + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    // Other presigns are answered meanwhile; the threads are sampled over a
    // while (a wait that took a thread would take it at once).
    EXPECT_EQ(Presign(bucket_ + "/another").status, 200);
    int threads_most = 0;
    for (int i = 0; i < 30; ++i) {
      threads_most = std::max(threads_most, ThreadsOf(service_->pid()));
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_LE(threads_most, threads_before + 2) << "presigns hold threads while they wait";
    if (lands) {
      ASSERT_TRUE(gate.Set(TcpGate::Mode::kOpen));
    }
    std::map<int, int> statuses;
    for (auto& c : waiting) {
      auto answer = c->Read();
      ++statuses[answer ? answer->status : 0];
    }
    EXPECT_EQ(statuses, (std::map<int, int>{{lands ? 200 : 503, kPresigns}}));
    ASSERT_TRUE(gate.Set(TcpGate::Mode::kOpen));
  }
}

// Each credential source the service may meet, served on loopback; the front
// accepts only the peer's keys, so a fetched URL proves the keys were used.
TEST_F(S3StoreTest, CredentialsFromEachSource) {
  const std::string creds_json = std::string(R"({"AccessKeyId":")") + S3Peer::kAccessKey +
                                 R"(","SecretAccessKey":")" + S3Peer::kSecretKey +
                                 R"(","Expiration":"2099-01-01T00:00:00Z"})";
  StubHttpServer container([&](const StubRequest& r) {
    if (r.Header("Authorization") != "container-token") return StubResponse{401, {}, "no"};
    return StubResponse{200, {{"Content-Type", "application/json"}}, creds_json};
  });
  StubHttpServer metadata([&](const StubRequest& r) {
    if (r.method == "PUT" && r.target == "/latest/api/token")
      return StubResponse{200, {}, "imds-token"};
    if (r.Header("X-aws-ec2-metadata-token") != "imds-token") return StubResponse{401, {}, ""};
    if (r.target == "/latest/meta-data/iam/security-credentials/")
      return StubResponse{200, {}, "qel-role"};
    if (r.target == "/latest/meta-data/iam/security-credentials/qel-role")
      return StubResponse{200, {}, R"({"Code":"Success",)" + creds_json.substr(1)};
    return StubResponse{404, {}, ""};
  });
  const std::string files = home_.path();
  WriteText(files + "/credentials", std::string("[qel]\naws_access_key_id = ") +
                                        S3Peer::kAccessKey +
                                        "\naws_secret_access_key = " + S3Peer::kSecretKey + "\n");
  WriteText(files + "/process.sh",
            "#!/bin/sh\necho '{\"Version\":1,\"AccessKeyId\":\"" + std::string(S3Peer::kAccessKey) +
                "\",\"SecretAccessKey\":\"" + S3Peer::kSecretKey + "\"}'\n",
            0700);
  WriteText(files + "/process-credentials",
            "[default]\ncredential_process = " + files + "/process.sh\n");

  const std::map<std::string, std::string> no_keys = {{"AWS_ACCESS_KEY_ID", ""},
                                                      {"AWS_SECRET_ACCESS_KEY", ""}};
  struct Source {
    const char* name;
    std::map<std::string, std::string> env;
  };
  const Source sources[] = {
      {"shared credentials file",
       {{"AWS_SHARED_CREDENTIALS_FILE", files + "/credentials"}, {"AWS_PROFILE", "qel"}}},
      {"credential_process", {{"AWS_SHARED_CREDENTIALS_FILE", files + "/process-credentials"}}},
      {"container endpoint",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", container.url() + "/creds"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-token"}}},
      {"instance metadata (IMDSv2)",
       {{"AWS_EC2_METADATA_DISABLED", "false"},
        {"AWS_EC2_METADATA_SERVICE_ENDPOINT", metadata.url()}}},
  };
  int n = 0;
  for (const Source& source : sources) {
    SCOPED_TRACE(source.name);
    auto env = no_keys;
    for (auto& [k, v] : source.env) env[k] = v;
    Start(Env(env));
    const std::string path = bucket_ + "/creds-" + std::to_string(n++);
    EXPECT_EQ(Save(path, source.name).status, 204);
    ExpectStored(path, source.name);
    EXPECT_EQ(peer_->GetObject(bucket_, path.substr(bucket_.size() + 1)), source.name);
  }
  EXPECT_GT(container.request_count(), 0u);
  EXPECT_GT(metadata.request_count(), 0u);
}

// Without credentials the store cannot read or sign: the object is not
// missing, so neither read may say so.
TEST_F(S3StoreTest, WithoutCredentialsReadsAnswer503NotMissing) {
  ASSERT_TRUE(peer_->PutObject(bucket_, "there", "bytes"));
  Start(Env({{"AWS_ACCESS_KEY_ID", ""},
             {"AWS_SECRET_ACCESS_KEY", ""},
             {"AWS_EC2_METADATA_DISABLED", "true"}}));
  for (const HttpResponse& r : {Presign(bucket_ + "/there"), Fetch(bucket_ + "/there")}) {
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_TRUE(r.HasHeader("Retry-After"));
  }
}

TEST_F(S3StoreTest, ASetUpFaultStopsStartUpBeforeListening) {
  WriteText(home_.path() + "/broken", "[default\naws_access_key_id = x\n");
  WriteText(home_.path() + "/token", "web-identity-token");
  const std::map<std::string, std::string> faults[] = {
      {{"AWS_ACCESS_KEY_ID", ""},
       {"AWS_SECRET_ACCESS_KEY", ""},
       {"AWS_SHARED_CREDENTIALS_FILE", home_.path() + "/broken"}},
      {{"AWS_ACCESS_KEY_ID", ""},
       {"AWS_SECRET_ACCESS_KEY", ""},
       {"AWS_WEB_IDENTITY_TOKEN_FILE", home_.path() + "/token"}},
  };
  for (const auto& fault : faults) {
    Service service({"", home_.path(), Env(fault)});
    EXPECT_FALSE(service.WaitReady(5s));
    const int status = service.Wait(5s);
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1);
    EXPECT_NE(service.Stderr().find("store set-up failed"), std::string::npos) << service.Stderr();
    EXPECT_FALSE(Exchange(Get("/presign?path=a/b")).has_value());  // nothing listens
  }
}

// The S3 store holds a save's content in memory until it is spooled, so the
// service admits the body from MEMORY_BUDGET before reading it: while an
// unfinished save holds most of the budget, the next one's bytes stay in its
// socket; once the first ends, both are stored.
TEST_F(S3StoreTest, ASaveTheMemoryBudgetCannotAdmitYetIsReadOnceRoomFrees) {
  const int admin = FreeLoopbackPort();
  Start(Env({{"MEMORY_BUDGET", "16MiB"}, {"ADMIN_ADDR", "127.0.0.1:" + std::to_string(admin)}}));
  ASSERT_TRUE(WaitForPort(admin, 5s));
  const auto received = [admin]() -> std::uint64_t {
    const std::string text = wire::RequestOnce(admin, Get("/metrics")).second;
    const std::string name = "\nqel_http_received_bytes_total ";
    const std::size_t at = text.find(name);
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + name.size()));
  };
  const auto head = [](const std::string& body) {
    return "POST /save HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n";
  };
  const auto status_of = [](int fd) {
    wire::Reader reader(fd);
    auto answer = reader.ReadHead();
    return answer ? std::stoi(wire::ParseHead(*answer).start_line.substr(9, 3)) : 0;
  };
  const std::string first_bytes = Pattern(9 << 20, 1);   // 12 MiB of body
  const std::string second_bytes = Pattern(6 << 20, 2);  // 8 MiB
  const std::string first = SaveBody(bucket_ + "/first.bin", first_bytes);
  const std::string second = SaveBody(bucket_ + "/second.bin", second_bytes);

  const int first_fd = wire::ConnectLoopback(service_->port());
  ASSERT_GE(first_fd, 0);
  const std::size_t part = 1 << 20;
  ASSERT_TRUE(wire::WriteAll(first_fd, head(first) + first.substr(0, part)));
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (received() < part && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(5ms);
  const std::uint64_t before = received();
  ASSERT_GE(before, part) << "the first save was not admitted";

  const int second_fd = wire::ConnectLoopback(service_->port());
  ASSERT_GE(second_fd, 0);
  auto sent = std::async(std::launch::async,
                         [&] { return wire::WriteAll(second_fd, head(second) + second); });
  std::this_thread::sleep_for(500ms);  // time for reads that must not come
  // One head read of at most 4 KiB, and the /metrics requests themselves.
  EXPECT_LE(received() - before, 8192u) << "the second body was read without room for it";

  ASSERT_TRUE(wire::WriteAll(first_fd, first.substr(part)));
  EXPECT_EQ(status_of(first_fd), 204);
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(status_of(second_fd), 204);
  ::close(first_fd);
  ::close(second_fd);
  ExpectStored(bucket_ + "/first.bin", first_bytes);
  ExpectStored(bucket_ + "/second.bin", second_bytes);
}

TEST_F(S3StoreTest, StoppingDrainsEveryQueuedSave) {
  Start(Env());
  constexpr int kSaves = 30;
  std::vector<std::future<int>> saves;
  for (int i = 0; i < kSaves; ++i)
    saves.push_back(std::async(std::launch::async, [&, i] {
      return Save(bucket_ + "/drain-" + std::to_string(i), Pattern(1 << 20, i)).status;
    }));
  for (auto& s : saves) EXPECT_EQ(s.get(), 204);
  EXPECT_EQ(service_->Stop(SIGTERM, 60s), 0);
  EXPECT_EQ(service_->Stderr().find("left undone"), std::string::npos) << service_->Stderr();
  for (int i = 0; i < kSaves; ++i)
    EXPECT_EQ(peer_->GetObject(bucket_, "drain-" + std::to_string(i)), Pattern(1 << 20, i)) << i;
}

TEST_F(S3StoreTest, StoppingOutOfTimeNamesWhatIsLeftAndAnswersItsWaiters) {
  // An S3 endpoint that takes the first request and never answers.
  StubHttpServer stuck([](const StubRequest&) {
    StubResponse r;
    r.hang = true;
    return r;
  });
  Start(Env({{"AWS_ENDPOINT_URL_S3", stuck.url()}, {"SHUTDOWN_TIMEOUT", "1"}}));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Save("b/" + std::to_string(i), "x").status, 204);
  Connection waiter;
  ASSERT_TRUE(waiter.Send("GET /presign?path=b/2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Time for the presign to reach its wait on the save. Nothing outside the
  // service tells that it has; a request not yet read at the signal may go
  // unanswered, and the read below fail.
  std::this_thread::sleep_for(200ms);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(service_->Stop(SIGTERM, 10s), 0) << service_->Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - start, qel::testing::WallClockBound(5s));
  EXPECT_NE(service_->Stderr().find("3 saves left undone"), std::string::npos)
      << service_->Stderr();
  // The save stays in the spool for the next start: not missing, not yet there.
  auto told = waiter.Read();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->status, 503);
}

}  // namespace
}  // namespace qel::testing
