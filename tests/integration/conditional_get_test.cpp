// GET /get for browsers and caches: validators on every answer, 304 for a
// copy that is current, one byte range, for files kept in memory and files
// sent from disk alike.

#include <gtest/gtest.h>

#include <string>

#include "integration/service.h"

namespace qel::testing {
namespace {

std::string GetWith(const std::string& target, const std::string& headers) {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers + "\r\n";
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

}  // namespace
}  // namespace qel::testing
