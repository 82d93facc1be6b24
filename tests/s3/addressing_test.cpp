#include "s3/addressing.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qel::s3 {
namespace {

TEST(SplitStorePath, BucketBeforeFirstSlashKeyAfter) {
  struct Case {
    std::string path, bucket, key;
    bool has_key;
  };
  const std::vector<Case> cases = {
      {"photos/2021/a.png", "photos", "2021/a.png", true},
      {"photos/", "photos", "", true},
      {"/a.png", "", "a.png", true},
      {"photos", "photos", "", false},
      {"", "", "", false},
      {" Ph%20/ a//b ", " Ph%20", " a//b ", true},  // nothing trimmed, decoded or folded
  };
  for (const Case& c : cases) {
    const ObjectName name = SplitStorePath(c.path);
    EXPECT_EQ(name.bucket, c.bucket) << c.path;
    EXPECT_EQ(name.key, c.key) << c.path;
    EXPECT_EQ(name.has_key, c.has_key) << c.path;
  }
}

TEST(IsVirtualHostable, DnsCompatibleNamesWithoutDots) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"abc", true},
      {"my-bucket-01", true},
      {std::string(63, 'a'), true},
      {"ab", false},
      {std::string(64, 'a'), false},
      {"my.bucket", false},
      {"MyBucket", false},
      {"-bucket", false},
      {"bucket-", false},
      {"my_bucket", false},
      {"192.168.1.1", false},
      {"a b", false},
      {"", false},
      {"123", true},
  };
  for (const auto& [bucket, expected] : cases) {
    EXPECT_EQ(IsVirtualHostable(bucket), expected) << bucket;
  }
}

TEST(ResolveEndpoint, RegionalOrFromTheEnvironment) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    std::string region;
    std::string scheme, host;
    int port;
    bool path_style;
  };
  const std::vector<Case> cases = {
      {"regional", {}, "eu-west-1", "https", "s3.eu-west-1.amazonaws.com", 0, false},
      {"no region, no endpoint", {}, "", "https", "", 0, false},
      {"S3 endpoint with port",
       {{"AWS_ENDPOINT_URL_S3", "http://127.0.0.1:4569"}},
       "us-east-1",
       "http",
       "127.0.0.1",
       4569,
       false},
      {"S3 endpoint wins over the general one",
       {{"AWS_ENDPOINT_URL_S3", "https://s3.example.test/"},
        {"AWS_ENDPOINT_URL", "http://127.0.0.1:1"}},
       "",
       "https",
       "s3.example.test",
       0,
       false},
      {"general endpoint, upper case",
       {{"AWS_ENDPOINT_URL", "HTTP://LocalHost:9000"}},
       "x",
       "http",
       "localhost",
       9000,
       false},
      {"IPv6", {{"AWS_ENDPOINT_URL", "http://[::1]:9000"}}, "x", "http", "[::1]", 9000, false},
      {"forced path style",
       {{"AWS_ENDPOINT_URL_S3", "https://minio.example.test"}, {"S3_FORCE_PATH_STYLE", "TRUE"}},
       "x",
       "https",
       "minio.example.test",
       0,
       true},
      {"path style not forced by other words",
       {{"S3_FORCE_PATH_STYLE", "yes"}},
       "us-east-1",
       "https",
       "s3.us-east-1.amazonaws.com",
       0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto endpoint = ResolveEndpoint(Environment(c.vars), c.region);
    ASSERT_TRUE(endpoint.ok()) << endpoint.error().message;
    EXPECT_EQ(endpoint->scheme, c.scheme);
    EXPECT_EQ(endpoint->host, c.host);
    EXPECT_EQ(endpoint->port, c.port);
    EXPECT_EQ(endpoint->force_path_style, c.path_style);
  }
}

TEST(ResolveEndpoint, RefusesWhatItCannotUse) {
  const std::vector<std::pair<std::string, std::string>> bad_urls = {
      {"ftp://127.0.0.1", "not an http"},
      {"127.0.0.1:9000", "not an http"},
      {"http://", "no host"},
      {"http://127.0.0.1:0", "bad port"},
      {"http://127.0.0.1:65536", "bad port"},
      {"http://127.0.0.1:9x", "bad port"},
      {"http://127.0.0.1:", "bad port"},
      {"http://key:secret@127.0.0.1", "user information"},
      {"http://127.0.0.1/prefix", "path"},
      {"http://127.0.0.1?x=1", "path, query"},
      {"http://evil.test#.amazonaws.com", "path, query"},
      {"http://[::1", "IPv6"},
      {"http://a_b.test", "bad host"},
  };
  for (const auto& [url, why] : bad_urls) {
    auto endpoint = ResolveEndpoint(Environment({{"AWS_ENDPOINT_URL_S3", url}}), "us-east-1");
    ASSERT_FALSE(endpoint.ok()) << url;
    EXPECT_NE(endpoint.error().message.find("AWS_ENDPOINT_URL_S3"), std::string::npos);
    EXPECT_NE(endpoint.error().message.find(why), std::string::npos) << endpoint.error().message;
    EXPECT_EQ(endpoint.error().message.find("secret"), std::string::npos);
  }
  // A region goes into the host name: only a region name may.
  EXPECT_FALSE(ResolveEndpoint(Environment(), "evil.test/x#").ok());
}

TEST(LocateObject, VirtualHostedOrPathStyle) {
  const Endpoint regional{"https", "s3.eu-west-1.amazonaws.com", 0, false};
  const Endpoint local_ip{"http", "127.0.0.1", 4569, false};
  const Endpoint localhost{"http", "localhost", 80, false};
  const Endpoint named_port{"https", "store.example.test", 8443, false};
  const Endpoint forced{"https", "store.example.test", 443, true};
  const Endpoint ipv6{"http", "[::1]", 9000, false};
  struct Case {
    Endpoint endpoint;
    std::string bucket, key, url;
  };
  const std::vector<Case> cases = {
      {regional, "photos", "2021/a b.png",
       "https://photos.s3.eu-west-1.amazonaws.com/2021/a%20b.png"},
      {regional, "my.photos", "a.png", "https://s3.eu-west-1.amazonaws.com/my.photos/a.png"},
      {regional, "Photos", "a.png", "https://s3.eu-west-1.amazonaws.com/Photos/a.png"},
      {regional, "b c", "k", "https://s3.eu-west-1.amazonaws.com/b%20c/k"},
      {regional, "photos", "\xC3\xBC/x+y=z?.png",
       "https://photos.s3.eu-west-1.amazonaws.com/%C3%BC/x%2By%3Dz%3F.png"},
      {local_ip, "photos", "a.png", "http://127.0.0.1:4569/photos/a.png"},
      {localhost, "photos", "a.png", "http://localhost/photos/a.png"},
      {named_port, "photos", "a.png", "https://photos.store.example.test:8443/a.png"},
      {forced, "photos", "dir/a.png", "https://store.example.test/photos/dir/a.png"},
      {ipv6, "photos", "a", "http://[::1]:9000/photos/a"},
  };
  for (const Case& c : cases) {
    const ObjectLocation location = LocateObject(c.endpoint, c.bucket, c.key);
    EXPECT_EQ(location.Url(), c.url);
  }
}

// Clients drop "." and ".." segments from a URL before sending it; on the
// wire they are written %2E, while the signature is that of the key itself.
TEST(LocateObject, DotSegmentsAreEncodedOnTheWireAndSignedAsTheKey) {
  const Endpoint local_ip{"http", "127.0.0.1", 4569, false};
  const Endpoint regional{"https", "s3.eu-west-1.amazonaws.com", 0, false};
  struct Case {
    Endpoint endpoint;
    std::string key, canonical_path, url;
  };
  const std::vector<Case> cases = {
      {local_ip, "a/./b/../c.png", "/photos/a/./b/../c.png",
       "http://127.0.0.1:4569/photos/a/%2E/b/%2E%2E/c.png"},
      {local_ip, "./x", "/photos/./x", "http://127.0.0.1:4569/photos/%2E/x"},
      {local_ip, "..", "/photos/..", "http://127.0.0.1:4569/photos/%2E%2E"},
      {local_ip, "d/.", "/photos/d/.", "http://127.0.0.1:4569/photos/d/%2E"},
      {regional, "../up", "/../up", "https://photos.s3.eu-west-1.amazonaws.com/%2E%2E/up"},
      // Dots that are not a whole segment, and empty segments, stay as they are.
      {local_ip, "a..b/.c/d./...", "/photos/a..b/.c/d./...",
       "http://127.0.0.1:4569/photos/a..b/.c/d./..."},
      {local_ip, "a//b/", "/photos/a//b/", "http://127.0.0.1:4569/photos/a//b/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const ObjectLocation location = LocateObject(c.endpoint, "photos", c.key);
    EXPECT_EQ(location.canonical_path, c.canonical_path);
    EXPECT_EQ(location.Url(), c.url);
  }
}

}  // namespace
}  // namespace qel::s3
