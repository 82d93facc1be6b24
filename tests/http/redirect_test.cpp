/*
 * Checks how a redirect target is worked out and how the response is filled from it. Each table
 * row builds a request with MakeRequest, passes it through WriteRedirect, and compares status,
 * Location and, where it matters, Content-Type and body. The trailing-slash tests run two stages
 * on one request: TrailingSlashTarget builds the target from path, query and prefix header, then
 * WriteRedirect turns that target into the final Location.
 */
#include "http/redirect.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::http {
namespace {

// Fields other than method and path keep their defaults, so a test that needs a query or headers
// sets them on the returned request.
Request MakeRequest(std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

// The request path matters just for a relative url: "x" asked from "/a/b/" gives "/a/b/x", while a
// rooted or absolute url ignores it.
struct TargetCase {
  std::string request_path;
  std::string url;
  std::string location;
};

TEST(WriteRedirectTest, Location) {
  // For "/a/b/c" and "../d/" the directory is "/a/b/", the joined path "/a/b/../d/", and cleaning
  // with the trailing slash kept gives "/a/d/".
  const TargetCase cases[] = {
      {"/presign", "/get?path=photos/cat.jpg", "/get?path=photos/cat.jpg"},
      // Relative URLs resolve against the directory of the request path.
      {"/dir/page", "other?x=1", "/dir/other?x=1"},
      {"/a/b/c", "../d/", "/a/d/"},
      {"/a/b/", "x", "/a/b/x"},
      {"", "x", "/x"},
      // The path part is cleaned, keeping a trailing slash; the query is not.
      {"/p", "/x//y/./z/../w/", "/x/y/w/"},
      {"/p", "/../..", "/"},
      {"/p", "/a/../b?p=../c//d?&e", "/b?p=../c//d?&e"},
      {"/p", "///a/../b", "/b"},
      // Absolute URLs stay as they are.
      {"/p", "https://b.s3.amazonaws.com/k/../x?X-A=1&X-B=2",
       "https://b.s3.amazonaws.com/k/../x?X-A=1&X-B=2"},
      {"/p", "//host/p/../q", "//host/p/../q"},
      {"/p", "a+b.c-9:x/../y", "a+b.c-9:x/../y"},
      // Bytes from 0x80 up are %-escaped in lower-case hex.
      {"/p", "/get?path=caf\xc3\xa9", "/get?path=caf%c3%a9"},
      {"/p", "https://h/\xff", "https://h/%ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Response r;
    WriteRedirect(MakeRequest("POST", c.request_path), c.url, 307, r);
    EXPECT_EQ(r.status, 307);
    EXPECT_EQ(r.HeaderValue("Location"), c.location);
  }
}

// The same url is escaped in two ways. The header %-escapes bytes from 0x80 up and leaves quotes
// and angle brackets alone, while the link in the body HTML-escapes those and keeps the high bytes
// raw. The link text follows the status code.
TEST(WriteRedirectTest, GetCarriesHtmlBody) {
  struct Case {
    std::string url;
    int status;
    std::string location;
    std::string body;
  };
  const Case cases[] = {
      {"/get?path=a/b.png", 307, "/get?path=a/b.png",
       "<a href=\"/get?path=a/b.png\">Temporary Redirect</a>.\n\n"},
      {"/get?x=1", 301, "/get?x=1", "<a href=\"/get?x=1\">Moved Permanently</a>.\n\n"},
      {"/x", 302, "/x", "<a href=\"/x\">Found</a>.\n\n"},
      {"/x", 303, "/x", "<a href=\"/x\">See Other</a>.\n\n"},
      {"/x", 308, "/x", "<a href=\"/x\">Permanent Redirect</a>.\n\n"},
      {"https://b.s3.amazonaws.com/k?X-A=1&X-B=2", 307, "https://b.s3.amazonaws.com/k?X-A=1&X-B=2",
       "<a href=\"https://b.s3.amazonaws.com/k?X-A=1&amp;X-B=2\">Temporary Redirect</a>.\n\n"},
      {"/get?path=<a>\"'&\xc3\xa9", 307, "/get?path=<a>\"'&%c3%a9",
       "<a href=\"/get?path=&lt;a&gt;&#34;&#39;&amp;\xc3\xa9\">Temporary Redirect</a>.\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Response r;
    WriteRedirect(MakeRequest("GET", "/presign"), c.url, c.status, r);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.HeaderValue("Location"), c.location);
    EXPECT_EQ(r.HeaderValue("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(WriteRedirectTest, OtherMethodsGetNoBody) {
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    Response r;
    WriteRedirect(MakeRequest(method, "/save/"), "/save", 307, r);
    EXPECT_EQ(r.status, 307);
    EXPECT_EQ(r.HeaderValue("Location"), "/save");
    EXPECT_EQ(r.HeaderValue("Content-Type"), "");
    EXPECT_EQ(r.body, "");
  }
  // HEAD stands apart from the loop because it announces the content type of the GET answer yet
  // carries no body.
  Response head;
  WriteRedirect(MakeRequest("HEAD", "/get/"), "/get", 301, head);
  EXPECT_EQ(head.HeaderValue("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");
}

// One row holds both stages: with prefix "/api" the target is "/api//get?x=1", and WriteRedirect's
// cleaning makes it "/api/get?x=1".
struct SlashCase {
  std::string path;
  // Kept apart from raw_query so that a bare "?" survives: true with an empty query gives "/get?",
  // false gives "/get".
  bool has_query;
  std::string raw_query;
  const char* forwarded_prefix;  // null: no header
  std::string target;
  std::string location;  // after WriteRedirect
};

TEST(TrailingSlashTargetTest, TargetAndLocation) {
  // A "?" inside the path must become %3F, or it would start a query. In the prefix, characters
  // such as "<", space and "_" are dropped, so "/a<b>c d_e" turns into "/abcde", and a prefix of
  // "." or "./" adds nothing.
  const SlashCase cases[] = {
      {"/get/", true, "path=a+b%2F", nullptr, "/get?path=a+b%2F", "/get?path=a+b%2F"},
      {"/get/", true, "", nullptr, "/get?", "/get?"},
      {"/get/", false, "", nullptr, "/get", "/get"},
      {"/save/", false, "", "", "/save", "/save"},
      {"/a b/\xc3\xa9?/", false, "", nullptr, "/a%20b/%C3%A9%3F", "/a%20b/%C3%A9%3F"},
      {"/get/", true, "x=1", "/api", "/api//get?x=1", "/api/get?x=1"},
      {"/get/", false, "", "/api/../v1/./", "/v1//get", "/v1/get"},
      {"/get/", false, "", "/a<b>c d_e", "/abcde//get", "/abcde/get"},
      {"/get/", false, "", "/a/\xc3\xa9/b", "/a/b//get", "/a/b/get"},
      {"/get/", false, "", ".", "/get", "/get"},
      {"/get/", false, "", "./", "/get", "/get"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " prefix " + (c.forwarded_prefix ? c.forwarded_prefix : "(none)"));
    Request req = MakeRequest("GET", c.path);
    req.has_query = c.has_query;
    req.raw_query = c.raw_query;
    // An empty prefix still sends the header, which keeps that row distinct from the null rows.
    if (c.forwarded_prefix) req.headers.push_back({"X-Forwarded-Prefix", c.forwarded_prefix});
    std::string target = TrailingSlashTarget(req);
    EXPECT_EQ(target, c.target);
    Response r;
    WriteRedirect(req, target, 301, r);
    EXPECT_EQ(r.HeaderValue("Location"), c.location);
  }
}

// Taking the slash off the root would leave an empty path, so "/" comes back as it is.
TEST(TrailingSlashTargetTest, RootStays) {
  EXPECT_EQ(TrailingSlashTarget(MakeRequest("GET", "/")), "/");
}

}  // namespace
}  // namespace qel::http
