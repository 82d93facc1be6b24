// Signature Version 4 against the examples AWS publishes for S3, and against
// signatures botocore computed for the cases those examples leave out
// (session tokens, path style with a port, blanks in header values, STS).

#include "s3/signer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace qel::s3 {
namespace {

using namespace std::chrono_literals;

// 2013-05-24T00:00:00Z, the time of every published example.
const auto kExampleTime = std::chrono::system_clock::time_point(1369353600s);
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

Credentials ExampleKeys(std::string token = "") {
  return Credentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                     std::move(token), std::nullopt};
}

SigningInput ExampleGet() {
  SigningInput input;
  input.method = "GET";
  input.host = "examplebucket.s3.amazonaws.com";
  input.canonical_path = "/test.txt";
  input.payload_hash = kEmptyHash;
  input.region = "us-east-1";
  input.time = kExampleTime;
  return input;
}

std::string Find(const Headers& headers, const std::string& name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return "<absent>";
}

std::string SignatureOf(const std::string& authorization) {
  const size_t at = authorization.find("Signature=");
  return at == std::string::npos ? "" : authorization.substr(at + 10);
}

std::string SignedHeadersOf(const std::string& authorization) {
  const size_t at = authorization.find("SignedHeaders=");
  if (at == std::string::npos) return "";
  return authorization.substr(at + 14, authorization.find(',', at) - at - 14);
}

struct HeaderCase {
  std::string name;
  SigningInput input;
  Credentials credentials;
  std::string signed_headers;
  std::string signature;
};

TEST(SignHeaders, MatchesReferenceSignatures) {
  std::vector<HeaderCase> cases;
  {
    SigningInput get = ExampleGet();
    get.headers = {{"Range", "bytes=0-9"}};
    cases.push_back({"published GetObject with Range", get, ExampleKeys(),
                     "host;range;x-amz-content-sha256;x-amz-date",
                     "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"});
    cases.push_back({"same GET with a session token", get, ExampleKeys("tok/en+=1"),
                     "host;range;x-amz-content-sha256;x-amz-date;x-amz-security-token",
                     "86a411d6873c072ba2c25ea968f801ebe9c2b2837a0a196b9eebda54eca5d14e"});
  }
  {
    SigningInput put = ExampleGet();
    put.method = "PUT";
    put.canonical_path = "/test%24file.text";
    put.payload_hash = Sha256Hex("Welcome to Amazon S3.");
    put.headers = {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                   {"x-amz-storage-class", "REDUCED_REDUNDANCY"}};
    cases.push_back({"published PutObject", put, ExampleKeys(),
                     "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
                     "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"});
  }
  {
    SigningInput lifecycle = ExampleGet();
    lifecycle.canonical_path = "/";
    lifecycle.query = {{"lifecycle", ""}};
    cases.push_back({"published GET ?lifecycle", lifecycle, ExampleKeys(),
                     "host;x-amz-content-sha256;x-amz-date",
                     "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"});
    SigningInput list = lifecycle;
    list.query = {{"prefix", "J"}, {"max-keys", "2"}};  // sorted by the signer
    cases.push_back({"published list objects, query sorted", list, ExampleKeys(),
                     "host;x-amz-content-sha256;x-amz-date",
                     "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"});
  }
  {
    SigningInput local = ExampleGet();
    local.host = "127.0.0.1:9000";
    local.canonical_path = "/my.bucket/photos/a%20b/%C3%BC%2B%26%3D%3F%23.png";
    local.region = "eu-west-1";
    local.headers = {{"Content-Type", "  image/png "}, {"X-Amz-Meta-Note", "a   b\t c"}};
    cases.push_back({"path style, port, values trimmed and folded", local, ExampleKeys(),
                     "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-meta-note",
                     "882f645ecb9f1909defd3da34063d988b084bb100a9e98fcc7ba18e4117e8f2b"});
  }
  {
    SigningInput sts;
    sts.method = "POST";
    sts.host = "127.0.0.1:8443";
    sts.canonical_path = "/";
    sts.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
    sts.payload_hash = Sha256Hex("Action=AssumeRole&Version=2011-06-15");
    sts.region = "us-east-1";
    sts.service = "sts";
    sts.time = kExampleTime;
    cases.push_back({"STS form POST", sts, ExampleKeys("tok/en+=1"),
                     "content-type;host;x-amz-date;x-amz-security-token",
                     "d785b3a76d22a5957df0e7712432d9ef6590537396c8127efc78b545262b6b63"});
  }

  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Headers added = SignHeaders(c.input, c.credentials);
    const std::string authorization = Find(added, "authorization");
    EXPECT_EQ(SignedHeadersOf(authorization), c.signed_headers);
    EXPECT_EQ(SignatureOf(authorization), c.signature);
    EXPECT_EQ(authorization.rfind("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/" +
                                      c.input.region + "/" + c.input.service + "/aws4_request,",
                                  0),
              0u)
        << authorization;
    EXPECT_EQ(Find(added, "x-amz-date"), "20130524T000000Z");
    EXPECT_EQ(Find(added, "x-amz-content-sha256"),
              c.input.service == "s3" ? c.input.payload_hash : "<absent>");
    EXPECT_EQ(Find(added, "x-amz-security-token"),
              c.credentials.session_token.empty() ? "<absent>" : c.credentials.session_token);
  }
}

TEST(PresignQuery, MatchesReferenceUrls) {
  const std::string prefix =
      "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2F";
  struct Case {
    std::string name;
    SigningInput input;
    Credentials credentials;
    std::chrono::seconds expires;
    std::string query;
  };
  SigningInput local = ExampleGet();
  local.host = "127.0.0.1:9000";
  local.canonical_path = "/my.bucket/photos/a%20b/%C3%BC%2B%26%3D%3F%23.png";
  local.region = "eu-west-1";
  local.payload_hash = "ignored: presigned URLs never sign the payload";
  const std::vector<Case> cases = {
      {"published presigned GET", ExampleGet(), ExampleKeys(), 86400s,
       prefix +
           "us-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400"
           "&X-Amz-SignedHeaders=host"
           "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404"},
      {"session token sorted before SignedHeaders, encoded", ExampleGet(), ExampleKeys("tok/en+=1"),
       86400s,
       prefix +
           "us-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400"
           "&X-Amz-Security-Token=tok%2Fen%2B%3D1&X-Amz-SignedHeaders=host"
           "&X-Amz-Signature=de5b931b85dd736144e69ee74f3e599c5a344a2b7427f7d128293941033df846"},
      {"path style with port and encoded key", local, ExampleKeys("tok/en+=1"), 3600s,
       prefix +
           "eu-west-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=3600"
           "&X-Amz-Security-Token=tok%2Fen%2B%3D1&X-Amz-SignedHeaders=host"
           "&X-Amz-Signature=f27150b9b0a0668abb9beb48c32ed90388c0831e9bbeca814b418fdf9d12abd7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PresignQuery(c.input, c.credentials, c.expires), c.query);
  }
}

TEST(PresignQuery, SigningKeyFollowsTheDayRegionAndSecret) {
  // Each thread keeps its last signing key; a change of any input must not
  // reuse it.
  const Credentials keys = ExampleKeys();
  const std::string base = PresignQuery(ExampleGet(), keys, 3600s);
  SigningInput next_day = ExampleGet();
  next_day.time += 24h;
  SigningInput other_region = ExampleGet();
  other_region.region = "eu-west-1";
  Credentials other_secret = keys;
  other_secret.secret_access_key += "x";
  auto signature = [](const std::string& q) { return q.substr(q.rfind('=') + 1); };
  EXPECT_NE(signature(PresignQuery(next_day, keys, 3600s)), signature(base));
  EXPECT_NE(signature(PresignQuery(other_region, keys, 3600s)), signature(base));
  EXPECT_NE(signature(PresignQuery(ExampleGet(), other_secret, 3600s)), signature(base));
  EXPECT_EQ(PresignQuery(ExampleGet(), keys, 3600s), base);
}

TEST(UriEncode, EncodesEveryByteButUnreserved) {
  struct Case {
    std::string in;
    bool keep_slash;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"AZaz09-._~", false, "AZaz09-._~"},
      {"a b", true, "a%20b"},
      {"2021/a.png", true, "2021/a.png"},
      {"2021/a.png", false, "2021%2Fa.png"},
      {"\xC3\xBC\xE2\x82\xAC", true, "%C3%BC%E2%82%AC"},  // ü€, byte by byte
      {"!*'();:@&=+$,?#[]%", true, "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%3F%23%5B%5D%25"},
      {std::string("\x00\x7f\xff", 3), true, "%00%7F%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(UriEncode(c.in, c.keep_slash), c.out) << c.in;
}

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), kEmptyHash);
  EXPECT_EQ(Sha256Hex("Welcome to Amazon S3."),
            "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
}

}  // namespace
}  // namespace qel::s3
