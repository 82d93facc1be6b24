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

TEST(FormatRequestHeadTest, MasksEveryCredentialHeaderAndNoOther) {
  struct Case {
    const char* name;
    bool masked;
  };
  const Case cases[] = {
      {"Cookie", true},
      {"cookie", true},
      {"Proxy-Authorization", true},
      {"X-Amz-Security-Token", true},
      {"x-amz-security-token", true},
      {"X-Auth-TOKEN", true},
      {"X-Client-Secret", true},
      {"X-Api-Key", true},
      {"Keyring", true},
      {"Host", false},
      {"Content-Type", false},
      {"Keep-Alive", false},
      {"X-Request-Id", false},
  };
  for (const Case& c : cases) {
    Request request;
    request.method = "GET";
    request.target = "/get";
    request.headers = {{c.name, "v4lue-in-clear"}};
    const std::string head = FormatRequestHead(request);
    const std::string expected = std::string("GET /get HTTP/1.1\r\n") + c.name + ": " +
                                 (c.masked ? "*" : "v4lue-in-clear") + "\r\n";
    EXPECT_EQ(head, expected) << c.name;
  }
}

}  // namespace
}  // namespace qel::http
