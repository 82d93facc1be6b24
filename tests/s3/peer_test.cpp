// The S3 peer's front is the independent check of our signer: these tests
// prove it accepts what an independent signer (curl's --aws-sigv4, botocore's
// presigner) produces and refuses, before anything is stored, what a wrong
// key, a changed body or a changed or expired presigned URL carries.

#include <openssl/sha.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/s3_peer.h"
#include "support/stub_http_server.h"
#include "support/wall_clock.h"

namespace qel::testing {
namespace {

// The bucket is created once for the suite, so the tests keep apart by using different key
// prefixes inside it.
constexpr const char* kBucket = "peer-test";

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest) {
    // The high half comes first, so the byte 0x3a becomes "3a". Signature Version 4 wants the
    // digits in lower case.
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  return hex;
}

// The standard fixes the output of mt19937 for a given seed, so a failure can be repeated with the
// same bytes. The cast keeps the low eight bits of each number.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

struct CurlResult {
  // The value -1 stands for a curl that did not exit by itself, which no real exit code can be
  // mistaken for.
  int exit_code = -1;
  std::string out;  // what -w and stdout produced
};

// Runs Debian's curl with an empty environment (no proxy settings) and waits.
CurlResult RunCurl(std::vector<std::string> args) {
  // curl gives up after 30 seconds, before the 40-second deadline below, so a stalled transfer
  // normally ends with curl's own exit code and not with a kill.
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--noproxy", "*", "--max-time", "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess curl(argv, {});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (curl.Running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const int status = curl.Stop(SIGKILL, std::chrono::seconds(1));
  // The status is in the form wait() gives, so the exit code may be extracted only once WIFEXITED
  // holds. Death by a signal comes out as -1.
  return {status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, curl.Stdout()};
}

// curl's own Signature Version 4: an implementation independent of ours and
// of the front's. curl 7.88 does not send x-amz-content-sha256, so the hash
// is passed in (and signed, like every x-amz-* header).
std::vector<std::string> SignedBy(const std::string& user, const std::string& body_hash,
                                  const std::string& region = S3Peer::kRegion) {
  // The provider string carries the region and the service that go into the signature. The hash
  // comes from the caller, which lets a test sign one body and send another.
  return {"--aws-sigv4", "aws:amz:" + region + ":s3",         "--user", user,
          "-H",          "x-amz-content-sha256: " + body_hash};
}

std::string GoodUser() {
  return std::string(S3Peer::kAccessKey) + ":" + S3Peer::kSecretKey;
}

class S3PeerFrontTest : public ::testing::Test {
 protected:
  // The peer is started once for the whole suite because this runs before the first test. The
  // members are static for the same reason: no fixture object exists yet.
  static void SetUpTestSuite() {
    peer_ = new S3Peer();
    ASSERT_TRUE(peer_->ok());
    ASSERT_TRUE(peer_->CreateBucket(kBucket));
    char pattern[] = "/tmp/qel-peer-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    scratch_ = new std::string(pattern);
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
    // scratch_ is still null if the set-up stopped before the directory was made, so it is checked
    // before being dereferenced. Deleting a null pointer does nothing.
    if (scratch_) std::filesystem::remove_all(*scratch_);
    delete scratch_;
    scratch_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(peer_, nullptr); }

  static std::string WriteFile(const std::string& name, const std::string& bytes) {
    std::string path = *scratch_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string ObjectUrl(const std::string& key) {
    return peer_->endpoint() + "/" + kBucket + "/" + S3Peer::EncodeKey(key);
  }
  // RunCurl returns after curl has ended, so the last record belongs to the request a test has
  // just made. With no records, a default one comes back and the checks on it fail instead of
  // reading past the end.
  static PeerRequest LastRequest() {
    std::vector<PeerRequest> requests = peer_->Requests();
    return requests.empty() ? PeerRequest{} : requests.back();
  }

  static S3Peer* peer_;
  static std::string* scratch_;
};

S3Peer* S3PeerFrontTest::peer_ = nullptr;
std::string* S3PeerFrontTest::scratch_ = nullptr;

TEST_F(S3PeerFrontTest, IndependentlySignedRequestsReachTheServer) {
  // A key with a blank, a "+" and non-ASCII bytes: the front must sign the
  // path the way S3 does, byte by byte.
  const std::string key = "dir/a b+c é.png";
  const std::string bytes = RandomBytes(6 * 1024 * 1024 + 7, 1);  // curl expects 100-continue
  const std::string file = WriteFile("upload.bin", bytes);
  peer_->ClearRequests();

  std::vector<std::string> put = SignedBy(GoodUser(), Sha256Hex(bytes));
  put.insert(put.end(), {"-H", "Content-Type: image/png", "-T", file, "-o", "/dev/null", "-w",
                         "%{http_code}", ObjectUrl(key)});
  // The response body goes to /dev/null, so the status code is all that remains in the output.
  EXPECT_EQ(RunCurl(put).out, "200");
  EXPECT_EQ(peer_->GetObject(kBucket, key), bytes);
  EXPECT_EQ(peer_->GetContentType(kBucket, key), "image/png");
  PeerRequest request = LastRequest();
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.path, std::string("/") + kBucket + "/" + S3Peer::EncodeKey(key));
  EXPECT_TRUE(request.signature_ok);
  EXPECT_FALSE(request.presigned);
  EXPECT_EQ(request.body_bytes, static_cast<long>(bytes.size()));
  EXPECT_EQ(request.status, 200);

  // Ten ranged GETs, five at a time, over reused connections: every slice
  // comes back as stored.
  constexpr size_t kRanges = 10;
  // The division rounds down, so one byte is added to cover the remainder. Here 6291463 / 10 gives
  // 629146, and ten slices of that would miss the last 3 bytes; with 629147 the tenth slice is a
  // little shorter, at 629140 bytes.
  const size_t slice = bytes.size() / kRanges + 1;
  // curl's --next starts a transfer with fresh options, so each one carries
  // its own signing options and Range header.
  std::vector<std::string> ranged = {"--parallel", "--parallel-max", "5"};
  for (size_t i = 0; i < kRanges; ++i) {
    // Range ends are inclusive, hence the minus one, and min clips the last slice to the object.
    // For i = 9 the range is 5662323-6291462.
    const size_t first = i * slice, last = std::min(bytes.size(), first + slice) - 1;
    if (i > 0) ranged.insert(ranged.end(), {"--next", "-s", "--noproxy", "*"});
    std::vector<std::string> signing = SignedBy(GoodUser(), Sha256Hex(""));
    ranged.insert(ranged.end(), signing.begin(), signing.end());
    ranged.insert(ranged.end(),
                  {"-H", "Range: bytes=" + std::to_string(first) + "-" + std::to_string(last), "-o",
                   *scratch_ + "/range" + std::to_string(i), ObjectUrl(key)});
  }
  ASSERT_EQ(RunCurl(ranged).exit_code, 0);
  std::string joined;
  for (size_t i = 0; i < kRanges; ++i) {
    std::ifstream in(*scratch_ + "/range" + std::to_string(i), std::ios::binary);
    // The files are joined by index, so the order in which the parallel transfers finished does
    // not matter.
    joined.append(std::istreambuf_iterator<char>(in), {});
  }
  // Comparing inside EXPECT_TRUE makes a failure print two sizes instead of megabytes of binary
  // data.
  EXPECT_TRUE(joined == bytes) << "ranges joined: " << joined.size() << " of " << bytes.size();
  size_t partial = 0;
  // Status 206 shows that the range was honoured. A 200 with the whole object, or a 206 without an
  // accepted signature, adds nothing to the sum.
  for (const PeerRequest& r : peer_->Requests()) partial += r.status == 206 && r.signature_ok;
  EXPECT_EQ(partial, kRanges);
}

TEST_F(S3PeerFrontTest, WronglySignedRequestsAreRefusedAndStoreNothing) {
  const std::string bytes = "the bytes that were signed";
  std::string tampered = bytes;
  // The changed body has the same length as the signed one, so the hash is what has to give it
  // away.
  tampered[0] = 'T';
  const std::string wrong_secret = std::string(S3Peer::kAccessKey) + ":not-the-secret";
  const std::string unknown_key = std::string("AKIDSOMEONEELSE:") + S3Peer::kSecretKey;
  // Each case departs from a good request in one respect: the secret, the key id, the body, the
  // region, or having no signature at all. The expected code therefore shows which check refused
  // it.
  struct Case {
    const char* name;
    std::string user;  // "" for no signature at all
    std::string signed_hash;
    std::string sent;
    std::string region;
    const char* code;
  } cases[] = {
      {"wrong-secret", wrong_secret, Sha256Hex(bytes), bytes, S3Peer::kRegion,
       "SignatureDoesNotMatch"},
      {"unknown-key", unknown_key, Sha256Hex(bytes), bytes, S3Peer::kRegion, "InvalidAccessKeyId"},
      {"tampered-body", GoodUser(), Sha256Hex(bytes), tampered, S3Peer::kRegion,
       "SignatureDoesNotMatch"},
      {"other-region", GoodUser(), Sha256Hex(bytes), bytes, "eu-west-1", "SignatureDoesNotMatch"},
      {"unsigned", "", Sha256Hex(bytes), bytes, S3Peer::kRegion, "AccessDenied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a key of its own, so an object stored by one could not be taken for the result
    // of another.
    const std::string key = std::string("refused/") + c.name;
    std::vector<std::string> args;
    // With no user, the hash header is left out together with the signing options, so the request
    // goes out with no trace of a signature.
    if (!c.user.empty()) args = SignedBy(c.user, c.signed_hash, c.region);
    args.insert(args.end(),
                {"-T", WriteFile(c.name, c.sent), "-w", "\n%{http_code}", ObjectUrl(key)});
    const std::string out = RunCurl(args).out;
    EXPECT_NE(out.find(std::string("<Code>") + c.code + "</Code>"), std::string::npos) << out;
    // The -w text starts with a newline, so the last line of the output is the status alone, after
    // whatever XML the body held.
    EXPECT_EQ(out.substr(out.rfind('\n') + 1), "403");
    // A 403 alone would not show that the refusal came before the write, so the store is checked
    // as well.
    EXPECT_EQ(peer_->GetObject(kBucket, key), std::nullopt);
    PeerRequest request = LastRequest();
    EXPECT_FALSE(request.signature_ok);
    EXPECT_EQ(request.status, 403);
    EXPECT_EQ(request.error_code, c.code);
  }
}

TEST_F(S3PeerFrontTest, PresignedUrlsAreCheckedForSignatureAndExpiry) {
  const std::string key = "presigned/object.txt";
  ASSERT_TRUE(peer_->PutObject(kBucket, key, "presigned bytes"));
  const long now = static_cast<long>(std::time(nullptr));
  const std::string fresh = S3Peer::ReferencePresign("GET", ObjectUrl(key), 60, now);
  // This URL was signed 120 seconds ago for 60 seconds, so it is correctly signed but ran out a
  // minute ago.
  const std::string stale = S3Peer::ReferencePresign("GET", ObjectUrl(key), 60, now - 120);
  ASSERT_FALSE(fresh.empty());
  ASSERT_FALSE(stale.empty());

  // An empty string is returned when the text to replace is missing. The loop asserts that no URL
  // is empty, so an edit that did not apply fails the test instead of fetching the unchanged URL.
  auto replace = [](std::string url, const std::string& from, const std::string& to) {
    size_t at = url.find(from);
    return at == std::string::npos ? std::string() : url.replace(at, from.size(), to);
  };
  std::string flipped = fresh;
  // The last character turns into 1 if it was 0 and into 0 otherwise, so it is sure to change
  // while the length stays the same.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  // Extending the stale URL to 3600 seconds would put its 120-second age back within the limit, so
  // the signature has to catch the edit. That is why it expects SignatureDoesNotMatch, while the
  // plain expired URL expects AccessDenied.
  struct Case {
    const char* name;
    std::string url;
    int status;
    const char* code;
  } cases[] = {
      {"fresh", fresh, 200, ""},
      {"expired", stale, 403, "AccessDenied"},
      {"expiry-extended", replace(stale, "X-Amz-Expires=60", "X-Amz-Expires=3600"), 403,
       "SignatureDoesNotMatch"},
      {"other-key", replace(fresh, "object.txt", "other.txt"), 403, "SignatureDoesNotMatch"},
      {"signature-changed", flipped, 403, "SignatureDoesNotMatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.url.empty());
    auto [status, body] = peer_->Fetch(c.url);
    EXPECT_EQ(status, c.status) << body;
    if (c.status == 200) {
      EXPECT_EQ(body, "presigned bytes");
    }
    PeerRequest request = LastRequest();
    EXPECT_TRUE(request.presigned);
    // The expired URL must be reported as not ok too, although its signature was made correctly,
    // so the flag also covers expiry.
    EXPECT_EQ(request.signature_ok, c.status == 200);
    EXPECT_EQ(request.error_code, c.code);
  }

  // A presigned PUT stores; the same URL bent to another key stores nothing.
  const std::string put_url =
      S3Peer::ReferencePresign("PUT", ObjectUrl("presigned/put.txt"), 60, now);
  const std::string file = WriteFile("presigned-put", "put through a presigned URL");
  EXPECT_EQ(RunCurl({"-T", file, "-o", "/dev/null", "-w", "%{http_code}", put_url}).out, "200");
  EXPECT_EQ(peer_->GetObject(kBucket, "presigned/put.txt"), "put through a presigned URL");
  EXPECT_EQ(RunCurl({"-T", file, "-o", "/dev/null", "-w", "%{http_code}",
                     replace(put_url, "put.txt", "evil.txt")})
                .out,
            "403");
  EXPECT_EQ(peer_->GetObject(kBucket, "presigned/evil.txt"), std::nullopt);
}

// The loopback stub the credential and retry tests script: framing a real
// client uses, and its faults.
TEST(StubHttpServerTest, ServesRealClientFramingAndInjectsFaults) {
  char pattern[] = "/tmp/qel-stub-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string large = RandomBytes(2 * 1024 * 1024, 2);  // curl expects 100-continue
  std::ofstream(dir + "/large", std::ios::binary) << large;
  std::ofstream(dir + "/small", std::ios::binary) << "chunked body";

  auto server = std::make_unique<StubHttpServer>([](const StubRequest& request) {
    StubResponse response;
    response.body = request.method + " " + std::to_string(request.body.size());
    if (request.target == "/break") {
      response.body = std::string(1000, 'x');
      response.break_after = 10;
    }
    response.hang = request.target == "/hang";
    return response;
  });
  const std::string url = server->url();

  // Two requests on one connection: a chunked body, then a large one behind
  // "Expect: 100-continue".
  CurlResult both =
      RunCurl({"-H", "Transfer-Encoding: chunked", "-T", dir + "/small", "-w",
               " connects=%{num_connects}\n", url + "/chunked", "--next", "-s", "--noproxy", "*",
               "-T", dir + "/large", "-w", " connects=%{num_connects}\n", url + "/large"});
  EXPECT_EQ(both.out, "PUT 12 connects=1\nPUT " + std::to_string(large.size()) + " connects=0\n");
  std::vector<StubRequest> requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, "chunked body");
  EXPECT_EQ(requests[0].target, "/chunked");
  EXPECT_TRUE(requests[1].body == large);
  EXPECT_EQ(requests[1].Header("expect"), "100-continue");

  EXPECT_EQ(RunCurl({"-o", "/dev/null", url + "/break"}).exit_code, 18);  // partial body

  // A hanging answer says nothing until destruction, which ends the
  // connection instead of waiting for it.
  ChildProcess waiting({"/usr/bin/curl", "-s", "--noproxy", "*", "--max-time", "30", url + "/hang"},
                       {});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (server->request_count() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(server->request_count(), 4u);
  const auto before = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before,
            qel::testing::WallClockBound(std::chrono::seconds(3)));
  const int status = waiting.Stop(0, std::chrono::seconds(5));  // signal 0: just wait for it
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 52) << status;  // empty reply
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qel::testing
