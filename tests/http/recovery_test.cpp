#include "http/recovery.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::http {
namespace {

TEST(FormatRequestHeadTest, HidesCredentialsAndEscapesControlBytes) {
  Request request;
  request.method = "GET";
  request.target = "/get?path=a\x7f";
  request.version = 10;
  request.headers = {{"Authorization", "Bearer s3cr3t"},
                     {"X-Note", "one\ttwo\x1b[2K\r\n[Qel]forged"},
                     {"authorization", "Basic dXNlcjpwYXNz"}};
  EXPECT_EQ(FormatRequestHead(request),
            "GET /get?path=a\\x7f HTTP/1.0\r\n"
            "Authorization: *\r\n"
            "X-Note: one\\ttwo\\x1b[2K\\r\\n[Qel]forged\r\n"
            "authorization: *\r\n");
}

}  // namespace
}  // namespace qel::http
