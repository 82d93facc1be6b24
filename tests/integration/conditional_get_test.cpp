// GET /get for browsers and caches: validators on every answer, 304 for a
// copy that is current, one byte range, for files kept in memory and files
// sent from disk alike, and for S3 objects, where the range and the reader's
// validators go to S3 so that only what is sent is fetched.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "integration/service.h"
#include "support/s3_peer.h"
#include "support/tcp_gate.h"

namespace qel::testing {
namespace {

std::string GetWith(const std::string& target, const std::string& headers) {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers + "\r\n";
}

// A local file's tag is its size and modification time, in hex, and shows
// nothing of where the file lies on disk; saves of one path right after one
// another, all of one size, each give a new tag.
TEST(ConditionalGet, LocalTagsAreSizeAndTimeAndEverySaveChangesThem) {
  TempDir work, uploads;
  Service service(
      {"", work.path(), BaseEnv({{"PROFILE", "legacy"}, {"UPLOAD_PATH", uploads.path()}})});
  ASSERT_TRUE(service.WaitReady());
  std::set<std::string> seen;
  std::string previous;
  for (int round = 10; round < 40; ++round) {
    SCOPED_TRACE(round);
    const std::string content = "version " + std::to_string(round);
    auto saved =
        Exchange(Post("/save", R"({"path":"v.txt","content":")" + Base64Encode(content) + R"("})"));
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 204);
    // The copy of the last version is not current.
    auto got = Exchange(
        GetWith("/get?path=v.txt", previous.empty() ? "" : "If-None-Match: " + previous + "\r\n"));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, content);
    struct stat st {};
    ASSERT_EQ(::stat((uploads.path() + "/v.txt").c_str(), &st), 0);
    char want[64];
    std::snprintf(
        want, sizeof want, "\"%llx-%llx\"", static_cast<unsigned long long>(st.st_size),
        static_cast<unsigned long long>(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec));
    const std::string etag = got->Header("ETag");
    EXPECT_EQ(etag, want);
    EXPECT_TRUE(seen.insert(etag).second) << etag;
    previous = etag;
  }
}

TEST(ConditionalGet, ValidatorsNotModifiedAndRangesForSmallAndLargeFiles) {
  TempDir work, uploads;
  std::string large(300 * 1024, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  uploads.WriteFile("small.txt", "0123456789");
  uploads.WriteFile("large.bin", large);
  Service service(
      {"", work.path(), BaseEnv({{"PROFILE", "legacy"}, {"UPLOAD_PATH", uploads.path()}})});
  ASSERT_TRUE(service.WaitReady());

  for (const std::string name : {"small.txt", "large.bin"}) {
    SCOPED_TRACE(name);
    const std::string target = "/get?path=" + name;
    const std::string content = name == "small.txt" ? "0123456789" : large;
    // Twice: the second answer of the small file comes from memory.
    for (int round = 0; round < 2; ++round) {
      auto plain = Exchange(GetWith(target, ""));
      ASSERT_TRUE(plain);
      EXPECT_EQ(plain->status, 200);
      EXPECT_TRUE(plain->body == content) << plain->body.size() << " bytes";
      const std::string etag = plain->Header("ETag");
      EXPECT_EQ(etag.front(), '"');
      EXPECT_FALSE(plain->Header("Last-Modified").empty());
      EXPECT_EQ(plain->Header("Accept-Ranges"), "bytes");

      struct Case {
        std::string headers;
        int status;
        std::string body;
        std::string content_range;
      };
      const std::string size = std::to_string(content.size());
      const Case cases[] = {
          {"If-None-Match: " + etag + "\r\n", 304, "", ""},
          {"If-None-Match: \"other\"\r\n", 200, content, ""},
          {"If-Modified-Since: " + plain->Header("Last-Modified") + "\r\n", 304, "", ""},
          {"Range: bytes=2-5\r\n", 206, content.substr(2, 4), "bytes 2-5/" + size},
          {"Range: bytes=-3\r\n", 206, content.substr(content.size() - 3),
           "bytes " + std::to_string(content.size() - 3) + "-" +
               std::to_string(content.size() - 1) + "/" + size},
          {"Range: bytes=" + size + "-\r\n", 416, "", "bytes */" + size},
          {"Range: bytes=0-1,4-5\r\n", 200, content, ""},  // several: the whole file
          {"Range: lines=1-2\r\n", 200, content, ""},
          {"If-Range: \"other\"\r\nRange: bytes=2-5\r\n", 200, content, ""},
      };
      for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        auto r = Exchange(GetWith(target, c.headers));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_TRUE(r->body == c.body) << r->body.size() << " bytes, not " << c.body.size();
        EXPECT_EQ(r->Header("Content-Range"), c.content_range);
        if (c.status != 416) {
          EXPECT_EQ(r->Header("ETag"), etag);
        }
      }
    }
  }
  // A missing file is still a plain 404.
  auto missing = Exchange(GetWith("/get?path=none", "Range: bytes=0-1\r\n"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "");
}

std::string Md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::string Numbered(size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 12345;
  for (auto& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// S3 reached through a gate that counts the bytes S3 sends, so each case
// shows how much of the object was fetched for it.
// Dates and file times of any year: a file changed in 2300 (past what the
// clock's nanoseconds hold, which some file systems keep) is newer than 2038
// and not newer than 2994; a date past 2262 is later than a file of 1994
// and equal to none.
TEST(ConditionalGet, FileTimesAndDatesPastTheClocksRange) {
  TempDir work, uploads;
  uploads.WriteFile("old.txt", "0123456789");
  uploads.WriteFile("future.txt", "0123456789");
  struct Dated {
    const char* name;
    std::int64_t seconds;
  };
  for (const Dated d : {Dated{"old.txt", 784111777}, Dated{"future.txt", 10413792000}}) {
    const std::string file = uploads.path() + "/" + d.name;
    const timespec times[2] = {{d.seconds, 0}, {d.seconds, 0}};
    struct stat st {};
    if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0 || ::stat(file.c_str(), &st) != 0 ||
        st.st_mtim.tv_sec != d.seconds)
      GTEST_SKIP() << "this file system keeps no such time for " << d.name;
  }
  Service service(
      {"", work.path(), BaseEnv({{"PROFILE", "legacy"}, {"UPLOAD_PATH", uploads.path()}})});
  ASSERT_TRUE(service.WaitReady());
  struct Case {
    const char* name;
    std::string headers;
    int status;
  };
  const Case cases[] = {
      {"future.txt", "If-Modified-Since: Tue, 19 Jan 2038 03:14:08 GMT\r\n", 200},
      {"future.txt", "If-Modified-Since: Sun, 06 Nov 2994 08:49:37 GMT\r\n", 304},
      {"future.txt", "If-Modified-Since: Fri Dec 31 23:59:59 9999\r\n", 304},
      {"old.txt", "If-Modified-Since: Sun, 06 Nov 2994 08:49:37 GMT\r\n", 304},
      {"old.txt", "If-Modified-Since: Fri Dec 31 23:59:59 9999\r\n", 304},
      {"old.txt", "If-Modified-Since: Mon, 01 Jan 1900 00:00:00 GMT\r\n", 200},
      {"old.txt", "If-Range: Sun, 06 Nov 1994 08:49:37 GMT\r\nRange: bytes=0-1\r\n", 206},
      {"old.txt", "If-Range: Sun, 06 Nov 2994 08:49:37 GMT\r\nRange: bytes=0-1\r\n", 200},
      {"future.txt", "If-Range: Sun, 06 Nov 2994 08:49:37 GMT\r\nRange: bytes=0-1\r\n", 200},
  };
  // Twice: the second answers of small files come from memory.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      auto r = Exchange(GetWith(std::string("/get?path=") + c.name, c.headers));
      ASSERT_TRUE(r) << c.name << " " << c.headers;
      EXPECT_EQ(r->status, c.status) << c.name << " " << c.headers;
      EXPECT_FALSE(r->Header("Last-Modified").empty()) << c.name;
    }
  }
}

class S3ConditionalGet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.ok()) << "the S3 peer did not start";
    ASSERT_TRUE(gate_.ok());
    ASSERT_TRUE(peer_.CreateBucket("cond"));
    std::map<std::string, std::string> env = peer_.ClientEnv();
    env["AWS_ENDPOINT_URL_S3"] = gate_.url();
    env["PROFILE"] = "legacy,s3";
    env["HOME"] = home_.path();  // no stray ~/.aws of the machine
    service_ = std::make_unique<Service>(ServiceOptions{"", home_.path(), BaseEnv(env)});
    ASSERT_TRUE(service_->WaitReady()) << service_->Stderr();
  }

  // The gate's count once S3 has stopped sending: a body the service did not
  // send (a 304 it decided itself) may still have ranges on their way.
  std::uint64_t SettledBytes() {
    std::uint64_t seen = gate_.answer_bytes();
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::uint64_t now = gate_.answer_bytes();
      if (now == seen) break;
      seen = now;
    }
    return seen;
  }

  S3Peer peer_;
  TcpGate gate_{peer_.port()};
  TempDir home_;
  std::unique_ptr<Service> service_;
};

TEST_F(S3ConditionalGet, ValidatorsNotModifiedAndRangesFetchOnlyWhatIsSent) {
  const std::string small = "0123456789";
  const std::string large = Numbered(12 * 1024 * 1024);  // three parts and a bit
  ASSERT_TRUE(peer_.PutObject("cond", "small.txt", small));
  ASSERT_TRUE(peer_.PutObject("cond", "large.bin", large));
  // Heads, XML and the like: what S3 sends beyond the body of one answer.
  constexpr std::uint64_t kOverhead = 4096;

  for (const std::string name : {"small.txt", "large.bin"}) {
    SCOPED_TRACE(name);
    const std::string target = "/get?path=cond/" + name;
    const std::string& content = name == "small.txt" ? small : large;
    const std::uint64_t size = content.size();
    const std::string total = std::to_string(size);

    std::uint64_t before = gate_.answer_bytes();
    auto plain = Exchange(GetWith(target, ""));
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->status, 200) << service_->Stderr();
    EXPECT_TRUE(plain->body == content) << plain->body.size() << " bytes";
    EXPECT_GE(gate_.answer_bytes() - before, size);
    // S3's own tag (the MD5 of a single-part object), quoted as S3 gives it.
    const std::string etag = plain->Header("ETag");
    EXPECT_EQ(etag, "\"" + Md5Hex(content) + "\"");
    const std::string modified = plain->Header("Last-Modified");
    EXPECT_NE(modified.find(" GMT"), std::string::npos) << modified;
    EXPECT_EQ(plain->Header("Accept-Ranges"), "bytes");

    auto span = [&](std::uint64_t first, std::uint64_t last) {
      return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + total;
    };
    struct Case {
      std::string headers;
      int status;
      std::uint64_t first, length;  // of `content`, for 200 and 206
      // S3 sends what the answer holds. Not so for what only this service
      // weighs: a weak tag (S3 keeps strong ones), a failing If-Range (a
      // range first, then the whole object).
      bool fetches_only_the_answer = true;
    };
    const std::uint64_t middle = size / 2 - 2;  // in the object's second part when large
    std::vector<Case> cases = {
        {"If-None-Match: " + etag + "\r\n", 304, 0, 0},
        {"If-None-Match: \"other\", " + etag + "\r\n", 304, 0, 0},
        {"If-None-Match: \"other\"\r\n", 200, 0, size},
        {"If-None-Match: W/" + etag + "\r\n", 304, 0, 0, false},
        {"If-Modified-Since: " + modified + "\r\n", 304, 0, 0},
        {"If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n", 200, 0, size},
        {"If-None-Match: " + etag + "\r\nRange: bytes=2-5\r\n", 304, 0, 0},
        {"Range: bytes=0-3\r\n", 206, 0, 4},
        {"Range: bytes=" + std::to_string(middle) + "-" + std::to_string(middle + 3) + "\r\n", 206,
         middle, 4},
        {"Range: bytes=-3\r\n", 206, size - 3, 3},
        {"Range: bytes=" + std::to_string(size - 5) + "-\r\n", 206, size - 5, 5},
        {"Range: bytes=3-" + std::to_string(size * 2) + "\r\n", 206, 3, size - 3},
        {"If-Range: " + etag + "\r\nRange: bytes=2-5\r\n", 206, 2, 4},
        {"If-Range: \"other\"\r\nRange: bytes=2-5\r\n", 200, 0, size, false},
        {"Range: bytes=" + total + "-\r\n", 416, 0, 0},
        {"Range: bytes=0-1,4-5\r\n", 200, 0, size},  // several: the whole object
        {"Range: bytes=5-2\r\n", 200, 0, size},      // malformed: the whole object
    };
    if (name == "large.bin") {
      // Windows of a long range start and end at the client's range; a long
      // suffix starts with the object's last part.
      cases.push_back({"Range: bytes=5242000-5243000\r\n", 206, 5242000, 1001});
      cases.push_back({"Range: bytes=1000001-11000000\r\n", 206, 1000001, 10000000});
      cases.push_back({"Range: bytes=-7000000\r\n", 206, size - 7000000, 7000000});
      cases.push_back({"Range: bytes=-20000000\r\n", 206, 0, size});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.headers);
      before = SettledBytes();
      auto r = Exchange(GetWith(target, c.headers));
      ASSERT_TRUE(r);
      const std::uint64_t fetched = SettledBytes() - before;
      EXPECT_EQ(r->status, c.status) << service_->Stderr();
      const std::string body = c.length ? content.substr(c.first, c.length) : "";
      EXPECT_TRUE(r->body == body) << r->body.size() << " bytes, not " << body.size();
      EXPECT_EQ(r->Header("Content-Range"), c.status == 206 ? span(c.first, c.first + c.length - 1)
                                            : c.status == 416 ? "bytes */" + total
                                                              : "");
      if (c.status != 416) {
        EXPECT_EQ(r->Header("ETag"), etag);
        EXPECT_EQ(r->Header("Last-Modified"), modified);
      }
      if (c.fetches_only_the_answer) {
        EXPECT_LE(fetched, body.size() + 2 * kOverhead);
      }
    }
  }
}

TEST_F(S3ConditionalGet, EmptyMissingAndUnreachableObjects) {
  ASSERT_TRUE(peer_.PutObject("cond", "empty.bin", ""));
  auto empty = Exchange(GetWith("/get?path=cond/empty.bin", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200) << service_->Stderr();
  EXPECT_EQ(empty->body, "");
  EXPECT_EQ(empty->Header("Content-Length"), "0");
  const std::string etag = empty->Header("ETag");
  EXPECT_EQ(etag, "\"" + Md5Hex("") + "\"");
  auto current = Exchange(GetWith("/get?path=cond/empty.bin", "If-None-Match: " + etag + "\r\n"));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->status, 304);
  for (const std::string range : {"bytes=0-1", "bytes=-1", "bytes=0-"}) {
    SCOPED_TRACE(range);
    auto r = Exchange(GetWith("/get?path=cond/empty.bin", "Range: " + range + "\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 416);
    EXPECT_EQ(r->Header("Content-Range"), "bytes */0");
  }

  auto missing =
      Exchange(GetWith("/get?path=cond/none.bin", "Range: bytes=0-1\r\nIf-None-Match: \"x\"\r\n"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  ASSERT_TRUE(gate_.Set(TcpGate::Mode::kRefuse));
  auto away = Exchange(GetWith("/get?path=cond/empty.bin", "Range: bytes=0-1\r\n"));
  ASSERT_TRUE(away);
  EXPECT_EQ(away->status, 503);
  EXPECT_FALSE(away->Header("Retry-After").empty());
}

}  // namespace
}  // namespace qel::testing
