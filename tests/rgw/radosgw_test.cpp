// The service with PROFILE=legacy,s3 against Ceph's RADOS Gateway, a real
// distributed S3 engine, on loopback: what is saved reads back exactly,
// through GET /get and through presigned URLs fetched from radosgw itself
// with libcurl as a browser fetches them, and no acknowledged save is lost
// when radosgw restarts or an OSD dies mid-stream. One cluster (one OSD, pool size 1) serves the
// whole program; the OSD test brings up its own (three OSDs, size 3, min_size 2).

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "integration/service.h"
#include "support/loopback_curl.h"
#include "support/rados_gateway.h"
#include "support/tcp_gate.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;

std::string JsonString(const std::string& text) {
  return boost::json::serialize(boost::json::value(text));
}

std::string SaveBody(const std::string& path, const std::string& bytes) {
  return R"({"path":)" + JsonString(path) + R"(,"content":")" + Base64Encode(bytes) + "\"}";
}

// Every byte but unreserved ones as %XX: a path as a query parameter.
std::string QueryEncode(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// How a presigned URL of `path` is fetched. Browsers and curl 8 remove "."
// and ".." segments from a URL even when written "%2E" / "%2E%2E", so such a
// URL reaches another key there (and radosgw answers 403: the signature is
// that of the key as saved). Only a client that sends the path as written
// gets the object; every other path is fetched as a browser would.
PathOnTheWire FetchedAs(const std::string& path) {
  for (size_t start = 0;;) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = std::string_view(path).substr(start, end - start);
    if (segment == "." || segment == "..") return PathOnTheWire::kAsWritten;
    if (end == path.size()) return PathOnTheWire::kNormalised;
    start = end + 1;
  }
}

std::string SkipReason() {
  const std::string missing = RadosGateway::MissingPrograms();
  if (missing.empty()) return "";
  return "radosgw tests skipped: " + missing +
         " not installed (Debian's ceph-mon ceph-mgr ceph-osd radosgw ceph-common; "
         "scripts/install-deps.sh --test installs them)";
}

// The shared cluster, started by the first test that needs it.
RadosGateway& SharedGateway() {
  static RadosGateway* gateway = [] {
    auto* started = new RadosGateway();
    std::fprintf(stderr, "radosgw: one OSD, up in %lld ms\n",
                 static_cast<long long>(started->bring_up_time().count()));
    std::atexit([] {
      std::fprintf(stderr, "radosgw: daemons' peak resident memory %ld MiB\n",
                   SharedGateway().PeakResidentKiB() / 1024);
      delete &SharedGateway();
    });
    return started;
  }();
  return *gateway;
}

// A service in its own working folder (its own spool) on one gateway.
class ServiceOnGateway {
 public:
  explicit ServiceOnGateway(RadosGateway& gateway) : gateway_(gateway) {}

  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = gateway_.ClientEnv();
    env["PROFILE"] = "legacy,s3";
    env["HOME"] = home_.path();
    for (auto& [k, v] : extra) env[k] = v;
    return BaseEnv(env);
  }
  ::testing::AssertionResult Start(std::map<std::string, std::string> env) {
    service_.reset();
    service_ = std::make_unique<Service>(ServiceOptions{"", home_.path(), std::move(env)});
    if (!service_->WaitReady()) return ::testing::AssertionFailure() << service_->Stderr();
    return ::testing::AssertionSuccess();
  }
  Service& service() { return *service_; }

  static HttpResponse Ask(const std::string& raw) {
    auto r = Exchange(raw);
    return r.value_or(HttpResponse{});
  }
  HttpResponse Save(const std::string& path, const std::string& bytes) {
    return Ask(Post("/save", SaveBody(path, bytes)));
  }
  HttpResponse Presign(const std::string& path, bool redirect = false) {
    return Ask(Get("/presign?path=" + QueryEncode(path) + (redirect ? "&redirect=true" : "")));
  }
  HttpResponse Fetch(const std::string& path, const std::string& headers = "") {
    return Ask("GET /get?path=" + QueryEncode(path) +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n");
  }

  // The presigned URL of `path` (the presign waits for its save) serves
  // `bytes` from radosgw, and so does GET /get.
  void ExpectStored(const std::string& path, const std::string& bytes) {
    auto presigned = Presign(path);
    ASSERT_EQ(presigned.status, 200) << path << "\n" << service_->Stderr();
    const std::string url = UrlOf(presigned);
    ASSERT_EQ(url.rfind(gateway_.endpoint() + "/", 0), 0u) << url;
    Fetched got = CurlGet(url, FetchedAs(path));
    EXPECT_EQ(got.status, 200) << url << " " << got.error << " " << got.body.substr(0, 300);
    EXPECT_TRUE(got.body == bytes)
        << path << ": " << got.body.size() << " bytes, not " << bytes.size();
    auto fetched = Fetch(path);
    EXPECT_EQ(fetched.status, 200) << path << "\n" << service_->Stderr();
    EXPECT_TRUE(fetched.body == bytes)
        << path << ": GET /get gave " << fetched.body.size() << " bytes, not " << bytes.size();
  }

 private:
  RadosGateway& gateway_;
  TempDir home_;
  std::unique_ptr<Service> service_;
};

class RadosgwStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(gateway().ok()) << gateway().error();
    static int counter = 0;
    bucket_ = "qel-rgw-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    ASSERT_TRUE(gateway().CreateBucket(bucket_));
    qel_ = std::make_unique<ServiceOnGateway>(gateway());
    ASSERT_TRUE(qel_->Start(qel_->Env()));
  }
  static RadosGateway& gateway() { return SharedGateway(); }

  std::string bucket_;
  std::unique_ptr<ServiceOnGateway> qel_;
};

TEST_F(RadosgwStore, SavesOfEverySizeReadBackExactly) {
  // One PutObject up to a part (5 MiB), multipart beyond; 12 MB and 64 MiB
  // read back in several ranged GETs.
  const size_t sizes[] = {0, 1, 5 << 20, (5 << 20) + 1, 12000000, 64 << 20};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string path = bucket_ + "/size-" + std::to_string(size) + ".bin";
    const std::string bytes = Pattern(size, static_cast<unsigned>(size));
    ASSERT_EQ(qel_->Save(path, bytes).status, 204);
    qel_->ExpectStored(path, bytes);
  }
  EXPECT_EQ(gateway().OpenMultipartUploads(bucket_), 0);
}

TEST_F(RadosgwStore, RangedAndConditionalGets) {
  const std::string ten = "0123456789";
  const std::string large = Pattern(12000000, 3);
  ASSERT_EQ(qel_->Save(bucket_ + "/ten.txt", ten).status, 204);
  ASSERT_EQ(qel_->Save(bucket_ + "/empty.txt", "").status, 204);
  ASSERT_EQ(qel_->Save(bucket_ + "/large.bin", large).status, 204);
  qel_->ExpectStored(bucket_ + "/ten.txt", ten);
  qel_->ExpectStored(bucket_ + "/empty.txt", "");
  qel_->ExpectStored(bucket_ + "/large.bin", large);

  for (const std::string name : {"ten.txt", "empty.txt", "large.bin"}) {
    SCOPED_TRACE(name);
    const std::string path = bucket_ + "/" + name;
    const std::string& content = name == "ten.txt" ? ten : name == "large.bin" ? large : "";
    const std::string total = std::to_string(content.size());
    auto plain = qel_->Fetch(path);
    ASSERT_EQ(plain.status, 200) << qel_->service().Stderr();
    const std::string etag = plain.Header("ETag");
    const std::string modified = plain.Header("Last-Modified");
    ASSERT_FALSE(etag.empty());
    ASSERT_FALSE(modified.empty());
    struct Case {
      std::string headers;
      int status;
      std::string body;
      std::string content_range;
    };
    std::vector<Case> cases = {
        {"If-None-Match: " + etag + "\r\n", 304, "", ""},
        {"If-Modified-Since: " + modified + "\r\n", 304, "", ""},
        {"If-None-Match: \"other\"\r\n", 200, content, ""},
        // Past the end: S3's 416 names no size here, the answer still does.
        {"Range: bytes=" + total + "-\r\n", 416, "", "bytes */" + total},
        {"Range: bytes=20000000-20000010\r\n", 416, "", "bytes */" + total},
        {"If-None-Match: " + etag + "\r\nRange: bytes=" + total + "-\r\n", 304, "", ""},
    };
    if (content.empty()) {
      cases.push_back({"Range: bytes=0-1\r\n", 416, "", "bytes */0"});
      cases.push_back({"Range: bytes=-1\r\n", 416, "", "bytes */0"});
    } else {
      const size_t size = content.size();
      cases.push_back({"Range: bytes=2-5\r\n", 206, content.substr(2, 4), "bytes 2-5/" + total});
      cases.push_back(
          {"Range: bytes=-3\r\n", 206, content.substr(size - 3),
           "bytes " + std::to_string(size - 3) + "-" + std::to_string(size - 1) + "/" + total});
      cases.push_back({"Range: bytes=3-\r\n", 206, content.substr(3),
                       "bytes 3-" + std::to_string(size - 1) + "/" + total});
    }
    if (name == "large.bin") {
      cases.push_back({"Range: bytes=5242000-5243000\r\n", 206, content.substr(5242000, 1001),
                       "bytes 5242000-5243000/" + total});
      cases.push_back({"Range: bytes=-7000000\r\n", 206, content.substr(size_t{5000000}),
                       "bytes 5000000-11999999/" + total});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.headers);
      auto r = qel_->Fetch(path, c.headers);
      EXPECT_EQ(r.status, c.status) << qel_->service().Stderr();
      EXPECT_TRUE(r.body == c.body) << r.body.size() << " bytes, not " << c.body.size();
      EXPECT_EQ(r.Header("Content-Range"), c.content_range);
    }
  }
  EXPECT_EQ(qel_->Fetch(bucket_ + "/none.txt").status, 404);
  EXPECT_EQ(qel_->Fetch(bucket_ + "/none.txt", "Range: bytes=0-1\r\n").status, 404);
}

// radosgw checks presigned signatures for real, and the URL is fetched as a
// browser sends it, but for keys with "." or ".." segments: those only a
// client sending the path as written can fetch (GET /get serves them).
TEST_F(RadosgwStore, PresignedUrlsOfAwkwardKeysAreServedByRadosgw) {
  const std::vector<std::string> keys = {
      "with space.txt",
      "\xC3\xBCnic\xC3\xB8"
      "de/\xE2\x82\xAC \xD1\x84.txt",
      "a+b=c&d;e.txt",
      "100%.txt",
      "a/./b.txt",
      "a/../b.txt",
      "a//b.txt",
      "./lead.txt",
      "../up.txt",
      "dir/..",
      "x/.",
      "..",
  };
  int n = 0;
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    const std::string path = bucket_ + "/" + key;
    const std::string bytes = "object " + std::to_string(n++) + ": " + key;
    ASSERT_EQ(qel_->Save(path, bytes).status, 204);
    qel_->ExpectStored(path, bytes);

    // The redirect form points at the same object.
    auto redirect = qel_->Presign(path, /*redirect=*/true);
    EXPECT_EQ(redirect.status, 307);
    const std::string location = redirect.Header("Location");
    EXPECT_EQ(location.rfind(gateway().endpoint() + "/", 0), 0u) << location;
    Fetched got = CurlGet(location, FetchedAs(path));
    EXPECT_EQ(got.status, 200) << location << " " << got.error;
    EXPECT_EQ(got.body, bytes);
  }
}

// Qel endpoint named by a host name that is not "localhost": virtual-hosted
// addressing (BUCKET.s3.localhost), which a radosgw without a DNS name reads
// as path style: an empty PUT to /KEY is "create bucket KEY", answered 200.
TEST_F(RadosgwStore, AnEmptySaveTakenForACreateBucketIsNotCountedAsStored) {
  const std::string host_named = "http://s3.localhost:" + std::to_string(gateway().port());
  ASSERT_TRUE(qel_->Start(qel_->Env({{"AWS_ENDPOINT_URL_S3", host_named}})));
  const std::string key = "qel-misaddressed-" + std::to_string(::getpid());
  ASSERT_EQ(qel_->Save(bucket_ + "/" + key, "").status, 204);
  auto presigned = qel_->Presign(bucket_ + "/" + key);
  EXPECT_EQ(presigned.status, 404) << presigned.body;
  EXPECT_NE(qel_->service().Stderr().find("without an ETag"), std::string::npos)
      << qel_->service().Stderr();
  // A save with bytes is refused outright (the body is no bucket configuration).
  ASSERT_EQ(qel_->Save(bucket_ + "/" + key + ".txt", "abc").status, 204);
  EXPECT_EQ(qel_->Presign(bucket_ + "/" + key + ".txt").status, 404);

  // With path style forced the same endpoint stores it.
  ASSERT_TRUE(qel_->Start(
      qel_->Env({{"AWS_ENDPOINT_URL_S3", host_named}, {"S3_FORCE_PATH_STYLE", "true"}})));
  ASSERT_EQ(qel_->Save(bucket_ + "/" + key, "").status, 204);
  auto stored = qel_->Presign(bucket_ + "/" + key);
  ASSERT_EQ(stored.status, 200) << qel_->service().Stderr();
  const std::string url = UrlOf(stored);
  EXPECT_EQ(url.rfind(host_named + "/" + bucket_ + "/" + key + "?", 0), 0u) << url;
  Fetched got = CurlGet(url);
  EXPECT_EQ(got.status, 200) << got.error;
  EXPECT_EQ(got.body, "");
}

// A radosgw with a DNS name reads the bucket from the Host header: an
// endpoint of that name works virtual-hosted, one of "localhost" addresses a
// bucket called "localhost".
TEST_F(RadosgwStore, ARadosgwWithADnsNameTakesTheBucketFromTheHost) {
  const int port = gateway().StartNamedGateway("s3.localhost");
  ASSERT_NE(port, 0) << "the second radosgw did not start";
  const std::string named = "http://s3.localhost:" + std::to_string(port);
  ASSERT_TRUE(qel_->Start(qel_->Env({{"AWS_ENDPOINT_URL_S3", named}})));
  const std::string path = bucket_ + "/virtual.txt";
  ASSERT_EQ(qel_->Save(path, "by host").status, 204);
  auto presigned = qel_->Presign(path);
  ASSERT_EQ(presigned.status, 200) << qel_->service().Stderr();
  const std::string url = UrlOf(presigned);
  EXPECT_EQ(url.rfind("http://" + bucket_ + ".s3.localhost:" + std::to_string(port) + "/", 0), 0u)
      << url;
  Fetched got = CurlGet(url);
  EXPECT_EQ(got.status, 200) << got.error;
  EXPECT_EQ(got.body, "by host");
  // An empty object too (the PUT is answered with an ETag: an object write).
  ASSERT_EQ(qel_->Save(bucket_ + "/empty.bin", "").status, 204);
  ASSERT_EQ(qel_->Presign(bucket_ + "/empty.bin").status, 200) << qel_->service().Stderr();

  ASSERT_TRUE(qel_->Start(
      qel_->Env({{"AWS_ENDPOINT_URL_S3", "http://localhost:" + std::to_string(port)}})));
  ASSERT_EQ(qel_->Save(bucket_ + "/via-localhost.txt", "x").status, 204);
  EXPECT_EQ(qel_->Presign(bucket_ + "/via-localhost.txt").status, 404);
  EXPECT_NE(qel_->service().Stderr().find("NoSuchBucket"), std::string::npos)
      << qel_->service().Stderr();
}

// Saves from a few clients while `fault` strikes after the first ones were
// acknowledged; every acknowledged save must then be readable.
void SaveThroughAFault(ServiceOnGateway& qel, const std::string& bucket,
                       const std::function<void()>& fault) {
  constexpr int kClients = 4, kPerClient = 30, kBeforeTheFault = 10;
  std::atomic<int> acknowledged{0};
  std::atomic<bool> struck{false};
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  std::vector<std::future<std::vector<int>>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::async(std::launch::async, [&, c] {
      std::vector<int> done;
      for (int i = 0; i < kPerClient; ++i) {
        // The rest of the saves arrive while the fault strikes.
        while (i == kBeforeTheFault && !struck && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(5ms);
        const int n = c * kPerClient + i;
        // 100 KiB to 6 MiB: single PUTs and a few multipart uploads.
        const size_t size = n % 10 == 9 ? (6 << 20) : 100 * 1024 + n * 7919;
        auto r = qel.Save(bucket + "/drill-" + std::to_string(n), Pattern(size, n));
        if (r.status == 204) {
          done.push_back(n);
          ++acknowledged;
        }
      }
      return done;
    }));
  }
  while (acknowledged < kClients * kBeforeTheFault && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  struck = true;
  fault();
  std::vector<int> done;
  for (auto& client : clients)
    for (int n : client.get()) done.push_back(n);
  EXPECT_EQ(done.size(), static_cast<size_t>(kClients * kPerClient));
  for (int n : done) {
    const size_t size = n % 10 == 9 ? (6 << 20) : 100 * 1024 + n * 7919;
    const std::string path = bucket + "/drill-" + std::to_string(n);
    // Presign waits for the save (503 when the upload takes longer than it
    // waits); once it is in S3, GET /get reads it back.
    const auto until = std::chrono::steady_clock::now() + 180s;
    HttpResponse presigned, fetched;
    do {
      presigned = qel.Presign(path);
      ASSERT_TRUE(presigned.status == 200 || presigned.status == 503)
          << path << ": " << presigned.status << "\n"
          << qel.service().Stderr();
      if (presigned.status == 200) fetched = qel.Fetch(path);
      if (fetched.status == 200) break;
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < until);
    ASSERT_EQ(fetched.status, 200) << path << "\n" << qel.service().Stderr();
    EXPECT_TRUE(fetched.body == Pattern(size, n)) << path;
  }
}

TEST_F(RadosgwStore, NothingAcknowledgedIsLostThroughARadosgwRestart) {
  SaveThroughAFault(*qel_, bucket_, [&] {
    gateway().StopGateway(/*hard=*/true);
    std::this_thread::sleep_for(2s);  // saves go on being acknowledged meanwhile
    ASSERT_TRUE(gateway().StartGateway()) << gateway().error();
  });
  EXPECT_EQ(qel_->service().Stop(SIGTERM, 120s), 0);
  EXPECT_EQ(qel_->service().Stderr().find("left undone"), std::string::npos);
}

// Waits until `bucket` has `count` open multipart uploads (or more, with
// `at_least`); false when it did not within `timeout`.
bool WaitForOpenUploads(RadosGateway& gateway, const std::string& bucket, int count, bool at_least,
                        std::chrono::seconds timeout = 120s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const int open = gateway.OpenMultipartUploads(bucket);
    if (at_least ? open >= count : open == count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
}

// The kill drills: a multipart upload that radosgw created is left behind by
// the one who created it, then the save is stored; no upload stays open.
// radosgw's answers are held back by a gate, so the upload is open in
// radosgw while Qel has not heard of it yet (the hardest moment: no record
// of its id anywhere). Then either Qel is killed (-9) and started again on
// its spool, or radosgw is killed and started again.
TEST_F(RadosgwStore, KillsMidMultipartLeaveNoUploadOpen) {
  const std::string bytes = Pattern((12 << 20) + 3, 91);
  for (const bool kill_radosgw : {false, true}) {
    SCOPED_TRACE(kill_radosgw ? "radosgw killed" : "Qel killed");
    const std::string path = bucket_ + (kill_radosgw ? "/rgw-killed.bin" : "/qel-killed.bin");
    TcpGate gate(gateway().port());
    ASSERT_TRUE(gate.ok());
    const auto through_gate = qel_->Env({{"AWS_ENDPOINT_URL_S3", gate.url()}});
    ASSERT_TRUE(qel_->Start(through_gate));
    gate.Set(TcpGate::Mode::kHoldAnswers);
    ASSERT_EQ(qel_->Save(path, bytes).status, 204);
    ASSERT_TRUE(WaitForOpenUploads(gateway(), bucket_, 1, /*at_least=*/true));
    if (kill_radosgw) {
      gateway().StopGateway(/*hard=*/true);
      gate.Set(TcpGate::Mode::kOpen);
      std::this_thread::sleep_for(2s);  // Qel's requests meet no radosgw meanwhile
      ASSERT_TRUE(gateway().StartGateway()) << gateway().error();
    } else {
      ASSERT_NE(qel_->service().Stop(SIGKILL), -1);
      gate.Set(TcpGate::Mode::kOpen);
      ASSERT_TRUE(qel_->Start(through_gate));
    }
    // The presign waits for the save (503 while it takes longer than that).
    HttpResponse presigned;
    for (int i = 0; i < 12 && (presigned = qel_->Presign(path)).status == 503; ++i) {
    }
    ASSERT_EQ(presigned.status, 200) << qel_->service().Stderr();
    auto fetched = qel_->Fetch(path);
    EXPECT_EQ(fetched.status, 200);
    EXPECT_TRUE(fetched.body == bytes) << fetched.body.size() << " bytes";
    EXPECT_TRUE(WaitForOpenUploads(gateway(), bucket_, 0, /*at_least=*/false, 30s))
        << gateway().OpenMultipartUploads(bucket_) << " open\n"
        << qel_->service().Stderr();
  }
}

// A wrong secret: GET /get answers 503, and the service log gives radosgw's
// 403 reason, once however many reads fail for it.
TEST_F(RadosgwStore, AWrongSecretShowsS3sReasonOnceInTheLog) {
  ASSERT_TRUE(qel_->Start(qel_->Env({{"AWS_SECRET_ACCESS_KEY", "not-the-secret"}})));
  for (int i = 0; i < 3; ++i) {
    auto fetched = qel_->Fetch(bucket_ + "/anything.txt");
    EXPECT_EQ(fetched.status, 503);
  }
  const std::string log = qel_->service().Stderr();
  const auto first = log.find("SignatureDoesNotMatch");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("403", log.rfind('\n', first) + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("SignatureDoesNotMatch", first + 1), std::string::npos) << log;
}

TEST(RadosgwReplicas, NothingAcknowledgedIsLostWhenAnOsdDiesMidStream) {
  if (const std::string why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  RadosGateway gateway(RadosGatewayOptions{3, 3, 2});
  std::fprintf(stderr, "radosgw: three OSDs, up in %lld ms\n",
               static_cast<long long>(gateway.bring_up_time().count()));
  ASSERT_TRUE(gateway.ok()) << gateway.error();
  ASSERT_TRUE(gateway.CreateBucket("qel-replicas"));
  ServiceOnGateway qel(gateway);
  ASSERT_TRUE(qel.Start(qel.Env()));
  SaveThroughAFault(qel, "qel-replicas", [&] { EXPECT_TRUE(gateway.KillOsd(2)); });
  EXPECT_EQ(gateway.UpOsds(), 2);
  EXPECT_EQ(qel.service().Stop(SIGTERM, 120s), 0);
  std::fprintf(stderr, "radosgw: three OSDs, peak resident memory %ld MiB\n",
               gateway.PeakResidentKiB() / 1024);
}

}  // namespace
}  // namespace qel::testing
