/*
 * Tests cross-origin headers and bearer tokens by building requests and reading back the verdict
 * or the Response. Either check can be switched off, after which no headers are added or requests
 * pass without a token. For CORS, IsPreflight picks out the browser's advance request and
 * AnswerPreflight fills in its answer, while AddHeaders adds to an answer made elsewhere. For
 * tokens, Allows gives the verdict and Unauthorized writes the refusal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/bearer.h"
#include "http/cors.h"

namespace qel::http {
namespace {

Request Make(std::string method, std::vector<Header> headers) {
  Request r;
  r.method = std::move(method);
  r.path = "/get";
  r.headers = std::move(headers);
  return r;
}

TEST(CorsTest, OffAddsNothing) {
  CorsPolicy off("");
  Response r;
  off.AddHeaders(Make("GET", {{"Origin", "https://a.example"}}), r);
  EXPECT_TRUE(r.headers.empty());
  EXPECT_FALSE(off.enabled());
}

TEST(CorsTest, HeadersAndPreflightForEachPolicy) {
  struct Case {
    const char* origin;
    bool varies;
  };
  // With * the answer is the same for whoever asks, so Vary is not needed. A fixed origin comes
  // with Vary: Origin, which tells caches that the answer depends on that request header.
  for (const Case& c : {Case{"*", false}, Case{"https://a.example", true}}) {
    CorsPolicy policy(c.origin);
    Response r;
    r.SetHeader("Content-Type", "image/png");
    policy.AddHeaders(Make("GET", {{"Origin", "https://a.example"}}), r);
    EXPECT_EQ(r.HeaderValue("Access-Control-Allow-Origin"), c.origin);
    EXPECT_EQ(r.HeaderValue("Vary"), c.varies ? "Origin" : "") << c.origin;
    // Browsers let scripts of another origin read only a few response headers unless more are
    // exposed, so ETag has to be listed.
    EXPECT_NE(r.HeaderValue("Access-Control-Expose-Headers").find("ETag"), std::string_view::npos);
    EXPECT_EQ(r.HeaderValue("Content-Type"), "image/png");  // the answer's own headers stay

    const Request preflight =
        Make("OPTIONS", {{"Origin", "https://a.example"},
                         {"Access-Control-Request-Method", "POST"},
                         {"Access-Control-Request-Headers", "authorization"}});
    ASSERT_TRUE(CorsPolicy::IsPreflight(preflight));
    Response p;
    policy.AnswerPreflight(preflight, p);
    EXPECT_EQ(p.status, 204);
    EXPECT_TRUE(p.body.empty());
    EXPECT_EQ(p.HeaderValue("Access-Control-Allow-Origin"), c.origin);
    EXPECT_NE(p.HeaderValue("Access-Control-Allow-Methods").find("POST"), std::string_view::npos);
    EXPECT_NE(p.HeaderValue("Access-Control-Allow-Headers").find("Authorization"),
              std::string_view::npos);
    EXPECT_NE(p.HeaderValue("Access-Control-Allow-Headers").find("Range"), std::string_view::npos);
    EXPECT_EQ(p.HeaderValue("Access-Control-Max-Age"), "600");
  }
  // Not preflights: a plain OPTIONS, or one without the method asked for.
  EXPECT_FALSE(CorsPolicy::IsPreflight(Make("OPTIONS", {})));
  EXPECT_FALSE(CorsPolicy::IsPreflight(Make("OPTIONS", {{"Origin", "https://a.example"}})));
  // Both headers are present here; the method alone rules it out.
  EXPECT_FALSE(CorsPolicy::IsPreflight(
      Make("GET", {{"Origin", "x"}, {"Access-Control-Request-Method", "GET"}})));
}

TEST(BearerTest, OnlyTheExactTokenPasses) {
  const BearerCheck check("s3cr3t-Token");
  ASSERT_TRUE(check.enabled());
  struct Case {
    std::vector<Header> headers;
    bool allowed;
  };
  // Spaces around the token are dropped, but at least one must part it from the scheme. The tokens
  // that are one character short, one too long or different only in case catch a comparison that
  // stops at a prefix or ignores case.
  const std::vector<Case> cases = {
      {{{"Authorization", "Bearer s3cr3t-Token"}}, true},
      {{{"authorization", "bearer s3cr3t-Token"}}, true},  // names and scheme in any case
      {{{"Authorization", "Bearer   s3cr3t-Token "}}, true},
      {{}, false},
      {{{"Authorization", ""}}, false},
      {{{"Authorization", "Bearer "}}, false},
      {{{"Authorization", "Bearer s3cr3t-token"}}, false},   // case of the token counts
      {{{"Authorization", "Bearer s3cr3t-Toke"}}, false},    // a prefix
      {{{"Authorization", "Bearer s3cr3t-Token2"}}, false},  // longer
      {{{"Authorization", "Basic s3cr3t-Token"}}, false},
      {{{"Authorization", "Bearers3cr3t-Token"}}, false},
      {{{"Authorization", "s3cr3t-Token"}}, false},
      {{{"X-Token", "s3cr3t-Token"}}, false},
  };
  for (const Case& c : cases) {
    const std::string shown = c.headers.empty() ? "(none)" : c.headers[0].value;
    EXPECT_EQ(check.Allows(Make("POST", c.headers)), c.allowed) << shown;
  }
  // Off: everything passes.
  const BearerCheck off("");
  EXPECT_FALSE(off.enabled());
  EXPECT_TRUE(off.Allows(Make("POST", {})));
}

TEST(BearerTest, TheRefusal) {
  Response r;
  // Stands for a handler that had begun its answer: the refusal has to clear earlier headers and
  // body, or they would go out with the 401.
  r.SetHeader("X-Half-Done", "yes");
  r.body = "partial";
  Unauthorized(r);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"unauthorized"})");
  EXPECT_EQ(r.HeaderValue("WWW-Authenticate"), "Bearer");
  EXPECT_EQ(r.HeaderValue("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.HeaderValue("X-Half-Done"), "");
}

}  // namespace
}  // namespace qel::http
