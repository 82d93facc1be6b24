#include "s3/client.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "metrics/service_metrics.h"
#include "s3/client_fixture.h"
#include "support/s3_peer.h"
#include "support/stub_http_server.h"
#include "support/wall_clock.h"

namespace qel::s3 {
namespace {

using qel::testing::Scripted;
using qel::testing::StubHttpServer;
using qel::testing::StubRequest;
using qel::testing::StubResponse;

StubResponse S3ErrorAnswer(int status, const std::string& code) {
  return StubResponse{status,
                      {{"Content-Type", "application/xml"}},
                      "<?xml version=\"1.0\"?><Error><Code>" + code +
                          "</Code><Message>told by the test</Message></Error>"};
}

const StubResponse kOk{200, {{"ETag", "\"e1\""}}, ""};

struct RetryCase {
  const char* name;
  std::vector<StubResponse> answers;
  bool ok;
  size_t attempts;
  const char* error_names;  // what the error text must hold, when it fails
};

TEST(ClientRetryTest, RetriesTransientFailuresOnlyAndAtMostThreeTimes) {
  StubResponse cut_off{200, {}, "0123456789", /*break_after=*/2};
  const std::vector<RetryCase> cases = {
      {"500 then 200", {S3ErrorAnswer(500, "InternalError"), kOk}, true, 2, ""},
      {"503 four times", {S3ErrorAnswer(503, "SlowDown")}, false, 4, "503 SlowDown"},
      {"403 access denied", {S3ErrorAnswer(403, "AccessDenied"), kOk}, false, 1, "AccessDenied"},
      {"404 no such bucket", {S3ErrorAnswer(404, "NoSuchBucket"), kOk}, false, 1, "NoSuchBucket"},
      {"429 then 200", {StubResponse{429, {}, ""}, kOk}, true, 2, ""},
      {"RequestTimeout in a 400", {S3ErrorAnswer(400, "RequestTimeout"), kOk}, true, 2, ""},
      {"Throttling twice",
       {S3ErrorAnswer(400, "Throttling"), S3ErrorAnswer(400, "Throttling"), kOk},
       true,
       3,
       ""},
      {"answer cut off, then 200", {cut_off, kOk}, true, 2, ""},
  };
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    StubHttpServer stub(Scripted(c.answers));
    Client client(testing::LoopbackConfig(stub.port()));
    Status status = client.PutObject("bucket", "dir/a.png", "image/png", "abc");
    EXPECT_EQ(status.ok(), c.ok) << status.error().message;
    EXPECT_EQ(stub.request_count(), c.attempts);
    if (!c.ok) {
      const std::string& text = status.error().message;
      EXPECT_NE(text.find("PutObject bucket/dir/a.png"), std::string::npos) << text;
      EXPECT_NE(text.find(c.error_names), std::string::npos) << text;
      EXPECT_EQ(text.find(testing::kTestSecret), std::string::npos) << text;
    }
  }
}

TEST(ClientTest, PutIsSignedWithThePayloadHashAndSentWithoutExpectDelay) {
  StubHttpServer stub(Scripted({kOk}));
  Client client(testing::LoopbackConfig(stub.port()));
  // Large enough that curl would otherwise wait for "100 Continue".
  const std::string big(3 * 1024 * 1024, 'q');
  ASSERT_TRUE(client.PutObject("bucket", "a b/c.png", "image/png", "abc").ok());
  ASSERT_TRUE(client.PutObject("bucket", "big", "application/octet-stream", big).ok());

  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  const StubRequest& small = requests[0];
  EXPECT_EQ(small.method, "PUT");
  EXPECT_EQ(small.target, "/bucket/a%20b/c.png");
  EXPECT_EQ(small.body, "abc");
  EXPECT_EQ(small.Header("Content-Type"), "image/png");
  // SHA-256 of "abc".
  EXPECT_EQ(small.Header("x-amz-content-sha256"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(small.Header("Authorization").rfind("AWS4-HMAC-SHA256 Credential=AKIDTEST/", 0), 0u);
  EXPECT_EQ(small.Header("Authorization").find(testing::kTestSecret), std::string::npos);

  EXPECT_EQ(requests[1].body.size(), big.size());
  EXPECT_EQ(requests[1].Header("Expect"), "");
}

// An engine that reads the bucket from the path while the request named it
// in the Host header takes an empty PUT for "create bucket": 200, no ETag.
TEST(ClientTest, APutAnsweredWithoutAnETagWasNoObjectWrite) {
  const StubResponse bucket_created{200, {{"Content-Length", "0"}}, ""};
  StubHttpServer stub(Scripted({bucket_created}));
  Client client(testing::LoopbackConfig(stub.port()));
  Status put = client.PutObject("bucket", "empty.bin", "", "");
  ASSERT_FALSE(put.ok());
  EXPECT_FALSE(put.error().IsUnavailable()) << "retrying cannot help";
  EXPECT_NE(put.error().message.find("without an ETag"), std::string::npos) << put.error().message;
  EXPECT_NE(put.error().message.find("S3_FORCE_PATH_STYLE"), std::string::npos);
  EXPECT_EQ(stub.request_count(), 1u);
}

TEST(ClientTest, MultipartOperationsSendTheirQueriesAndReadTheirAnswers) {
  StubHttpServer stub([](const StubRequest& request) {
    if (request.method == "POST" && request.target.find("uploads") != std::string::npos) {
      return StubResponse{
          200,
          {},
          "<?xml version=\"1.0\"?><InitiateMultipartUploadResult><Bucket>b</Bucket>"
          "<Key>k</Key><UploadId>up/1+x</UploadId></InitiateMultipartUploadResult>"};
    }
    if (request.method == "PUT") return StubResponse{200, {{"ETag", "\"etag-7\""}}, ""};
    return StubResponse{204, {}, ""};
  });
  Client client(testing::LoopbackConfig(stub.port()));

  Result<std::string> upload_id = client.CreateMultipartUpload("bucket", "k", "image/jpeg");
  ASSERT_TRUE(upload_id.ok()) << upload_id.error().message;
  EXPECT_EQ(*upload_id, "up/1+x");
  Result<std::string> etag = client.UploadPart("bucket", "k", *upload_id, 7, "part");
  ASSERT_TRUE(etag.ok()) << etag.error().message;
  EXPECT_EQ(*etag, "\"etag-7\"");
  ASSERT_TRUE(client.AbortMultipartUpload("bucket", "k", *upload_id).ok());

  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/bucket/k?uploads=");
  EXPECT_EQ(requests[0].Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(requests[1].target, "/bucket/k?partNumber=7&uploadId=up%2F1%2Bx");
  EXPECT_EQ(requests[1].body, "part");
  EXPECT_EQ(requests[2].method, "DELETE");
  EXPECT_EQ(requests[2].target, "/bucket/k?uploadId=up%2F1%2Bx");
}

TEST(ClientTest, CreateMultipartUploadWithoutUploadIdFails) {
  StubHttpServer stub(Scripted({StubResponse{200, {}, "<InitiateMultipartUploadResult/>"}}));
  Client client(testing::LoopbackConfig(stub.port()));
  Result<std::string> upload_id = client.CreateMultipartUpload("bucket", "k", "image/png");
  ASSERT_FALSE(upload_id.ok());
  EXPECT_NE(upload_id.error().message.find("UploadId"), std::string::npos);
}

TEST(ClientTest, CompleteSendsPartsInOrderAndTakesAnErrorInside200AsFailure) {
  const StubResponse done{200,
                          {},
                          "<CompleteMultipartUploadResult><ETag>x</ETag>"
                          "</CompleteMultipartUploadResult>"};
  auto error_in_200 = [](const std::string& code) {
    StubResponse answer = S3ErrorAnswer(200, code);
    return answer;
  };
  struct Case {
    const char* name;
    std::vector<StubResponse> answers;
    bool ok;
    size_t attempts;
  };
  const std::vector<Case> cases = {
      {"done at once", {done}, true, 1},
      {"InternalError inside 200, then done", {error_in_200("InternalError"), done}, true, 2},
      {"AccessDenied inside 200", {error_in_200("AccessDenied"), done}, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubHttpServer stub(Scripted(c.answers));
    Client client(testing::LoopbackConfig(stub.port()));
    Status status = client.CompleteMultipartUpload("bucket", "k", "id-1",
                                                   {{3, "\"c\""}, {1, "\"a\""}, {2, "\"b\""}});
    EXPECT_EQ(status.ok(), c.ok) << status.error().message;
    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), c.attempts);

    EXPECT_EQ(requests[0].target, "/bucket/k?uploadId=id-1");
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(requests[0].body.c_str()));
    std::vector<std::pair<int, std::string>> sent;
    for (pugi::xml_node part : doc.child("CompleteMultipartUpload").children("Part")) {
      sent.emplace_back(part.child("PartNumber").text().as_int(), part.child_value("ETag"));
    }
    const std::vector<std::pair<int, std::string>> in_order = {
        {1, "\"a\""}, {2, "\"b\""}, {3, "\"c\""}};
    EXPECT_EQ(sent, in_order);
  }
}

TEST(ClientTest, GetObjectRangeReadsTheTotalSizeFromTheAnswer) {
  struct Case {
    const char* name;
    StubResponse answer;
    bool ok;
    std::uint64_t total;
    std::string body;  // what the sink saw
  };
  const std::vector<Case> cases = {
      {"206 with Content-Range",
       {206, {{"Content-Range", "bytes 0-9/10"}}, "0123456789"},
       true,
       10,
       "0123456789"},
      {"200: object smaller than the range", {200, {}, "tiny"}, true, 4, "tiny"},
      {"416 for an empty object", {416, {{"Content-Range", "bytes */0"}}, ""}, true, 0, ""},
      {"206 without Content-Range", {206, {}, "hello"}, false, 0, "hello"},
      {"206 covering less than asked",
       {206, {{"Content-Range", "bytes 0-4/9000000"}}, "hello"},
       false,
       0,
       "hello"},
      {"206 shorter than announced",
       {206, {{"Content-Range", "bytes 0-9/10"}}, "hello"},
       false,
       0,
       "hello"},
      {"404 missing object", S3ErrorAnswer(404, "NoSuchKey"), false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubHttpServer stub(Scripted({c.answer}));
    Client client(testing::LoopbackConfig(stub.port()));
    std::string seen;
    Result<std::uint64_t> total =
        client.GetObjectRange("bucket", "k", 0, 5242879, [&](std::string_view piece) {
          seen.append(piece);
          return true;
        });
    EXPECT_EQ(total.ok(), c.ok) << (total.ok() ? "" : total.error().message);
    if (total.ok()) {
      EXPECT_EQ(*total, c.total);
    }
    EXPECT_EQ(seen, c.body);
    ASSERT_EQ(stub.request_count(), 1u);
    EXPECT_EQ(stub.requests()[0].Header("Range"), "bytes=0-5242879");
  }
}

TEST(ClientTest, RangeBodyThatBreaksOffIsLeftToTheCaller) {
  StubResponse broken{206, {{"Content-Range", "bytes 0-9/10"}}, "0123456789", /*break_after=*/4};
  StubHttpServer stub(Scripted({broken}));
  Client client(testing::LoopbackConfig(stub.port()));
  std::string seen;
  Result<std::uint64_t> total = client.GetObjectRange("bucket", "k", 0, 9, [&](std::string_view p) {
    seen.append(p);
    return true;
  });
  EXPECT_FALSE(total.ok());
  EXPECT_EQ(seen, "0123");
  // Not asked again inside the client: the bytes already went to the sink.
  EXPECT_EQ(stub.request_count(), 1u);
}

TEST(ClientTest, ServerThatNeverAnswersFailsAfterTheStallTimeout) {
  StubHttpServer stub(Scripted({StubResponse{200, {}, "", -1, /*hang=*/true}}));
  ClientConfig config = testing::LoopbackConfig(stub.port(), "AKIDTEST", testing::kTestSecret,
                                                std::chrono::seconds(1));
  config.max_retries = 1;
  Client client(config);
  const auto start = std::chrono::steady_clock::now();
  Result<std::uint64_t> got =
      client.GetObjectRange("bucket", "k", 0, 9, [](std::string_view) { return true; });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(stub.request_count(), 2u);  // a stall is a transport failure: retried
  EXPECT_LT(elapsed, qel::testing::WallClockBound(std::chrono::seconds(10)));
  EXPECT_NE(got.error().message.find("127.0.0.1"), std::string::npos) << got.error().message;
}

TEST(ClientTest, RefusedRequestsSendNothing) {
  StubHttpServer stub(Scripted({kOk}));
  ClientConfig with_region = testing::LoopbackConfig(stub.port());
  ClientConfig no_region = with_region;
  no_region.region.clear();
  struct Case {
    const char* name;
    const ClientConfig* config;
    std::string bucket, key;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"empty bucket", &with_region, "", "k", "empty bucket"},
      {"empty key", &with_region, "bucket", "", "empty object key"},
      {"no region", &no_region, "bucket", "k", "missing region"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(*c.config);
    auto no_sink = [](std::string_view) { return true; };
    std::vector<std::string> errors;
    auto note = [&](const auto& outcome) {
      ASSERT_FALSE(outcome.ok());
      errors.push_back(outcome.error().message);
    };
    note(client.PutObject(c.bucket, c.key, "image/png", "abc"));
    note(client.CreateMultipartUpload(c.bucket, c.key, "image/png"));
    note(client.UploadPart(c.bucket, c.key, "id", 1, "abc"));
    note(client.CompleteMultipartUpload(c.bucket, c.key, "id", {{1, "e"}}));
    note(client.AbortMultipartUpload(c.bucket, c.key, "id"));
    note(client.GetObjectRange(c.bucket, c.key, 0, 9, no_sink));
    note(client.PresignGetObject(c.bucket, c.key, std::chrono::hours(1)));
    for (const std::string& text : errors)
      EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  }
  Client client(with_region);
  EXPECT_FALSE(client.PresignGetObject("bucket", "k", std::chrono::seconds(0)).ok());
  EXPECT_EQ(stub.request_count(), 0u);
}

// Against the real S3-compatible peer, whose front checks every signature.
class ClientPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.ok()) << "the S3 test peer did not start";
    ASSERT_TRUE(peer_.CreateBucket("photos"));
  }
  Client MakeClient(const std::string& secret = qel::testing::S3Peer::kSecretKey) {
    ClientConfig config =
        testing::LoopbackConfig(peer_.port(), qel::testing::S3Peer::kAccessKey, secret);
    config.region = qel::testing::S3Peer::kRegion;
    return Client(config);
  }
  qel::testing::S3Peer peer_;
};

TEST_F(ClientPeerTest, StoresBytesAndContentTypeAndPresignsAWorkingUrl) {
  Client client = MakeClient();
  const std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(1000, '\0') + "end";
  ASSERT_TRUE(client.PutObject("photos", "2021/a b+ü.png", "image/png", bytes).ok());
  EXPECT_EQ(peer_.GetObject("photos", "2021/a b+ü.png"), bytes);
  EXPECT_EQ(peer_.GetContentType("photos", "2021/a b+ü.png"), "image/png");

  Result<std::string> url =
      client.PresignGetObject("photos", "2021/a b+ü.png", std::chrono::hours(1));
  ASSERT_TRUE(url.ok()) << url.error().message;
  auto [status, body] = peer_.Fetch(*url);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, bytes);
  for (const auto& request : peer_.Requests()) EXPECT_TRUE(request.signature_ok) << request.path;
}

TEST_F(ClientPeerTest, WrongSecretIsRefusedAndNotRetried) {
  Client client = MakeClient("not-the-peer-secret");
  Status status = client.PutObject("photos", "x.png", "image/png", "abc");
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().message.find("403"), std::string::npos) << status.error().message;
  EXPECT_EQ(status.error().message.find("not-the-peer-secret"), std::string::npos);
  EXPECT_EQ(peer_.Requests().size(), 1u);
  EXPECT_FALSE(peer_.GetObject("photos", "x.png").has_value());
}

// Each failed request is counted once under its operation and a bounded code,
// and its failure names a bounded reason for the store's retry count; with
// no retries of its own the client sends each request once.
TEST(ClientTest, FailuresAreCountedByOperationAndCodeAndNamedByReason) {
  auto error_document = [](const std::string& code) {
    return "<Error><Code>" + code + "</Code><Message>said by S3</Message></Error>";
  };
  struct Case {
    const char* name;
    StubResponse answer;
    const char* reason;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"slow down", {503, {}, error_document("SlowDown")}, "throttled", "SlowDown"},
      {"internal error", {500, {}, error_document("InternalError")}, "5xx", "InternalError"},
      {"429 without a document", {429, {}, ""}, "throttled", "http_429"},
      {"a wrong secret",
       {403, {}, error_document("SignatureDoesNotMatch")},
       "other",
       "SignatureDoesNotMatch"},
      {"S3's own time-out",
       {400, {}, error_document("RequestTimeout")},
       "timeout",
       "RequestTimeout"},
      {"an engine's own code", {503, {}, error_document("RadosOutOfSpaceNow")}, "5xx", "other"},
      {"a stall", {200, {}, "", -1, /*hang=*/true}, "timeout", "timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubHttpServer stub(Scripted({c.answer}));
    ClientConfig config = testing::LoopbackConfig(stub.port(), "AKIDTEST", testing::kTestSecret,
                                                  std::chrono::seconds(1));
    config.max_retries = 0;
    Client client(config);
    metrics::Counter& errors = metrics::Service().s3_errors.With({"PutObject", c.code});
    const std::uint64_t before = errors.Value();
    Status put = client.PutObject("bucket", "k", "text/plain", "body");
    ASSERT_FALSE(put);
    EXPECT_EQ(stub.request_count(), 1u);
    EXPECT_EQ(FailureReason(put.error()), c.reason) << put.error().message;
    EXPECT_EQ(FailureCode(put.error()), c.code) << put.error().message;
    EXPECT_EQ(errors.Value(), before + 1);
  }
  // No one listening is a connection failure.
  int closed_port = 0;
  {
    StubHttpServer gone(Scripted({kOk}));
    closed_port = gone.port();
  }
  Client client(testing::LoopbackConfig(closed_port));
  metrics::Counter& errors = metrics::Service().s3_errors.With({"HeadObject", "connection"});
  const std::uint64_t before = errors.Value();
  auto head = client.HeadObject("bucket", "k");
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(FailureReason(head.error()), "unavailable") << head.error().message;
  EXPECT_GE(errors.Value(), before + 1);
  // Every request's time is observed under its operation.
  auto counts = metrics::Service().s3_durations.With({"PutObject"}).BucketCounts();
  std::uint64_t observed = 0;
  for (auto n : counts) observed += n;
  EXPECT_GE(observed, cases.size());
}

TEST(ClientTest, AProbeOfTheBucketTellsOnlyWhetherS3Answers) {
  struct Case {
    int status;
    bool answered;
  };
  for (const Case& c :
       {Case{200, true}, Case{403, true}, Case{404, true}, Case{503, false}, Case{429, false}}) {
    SCOPED_TRACE(c.status);
    StubHttpServer stub(Scripted({StubResponse{c.status, {}, ""}}));
    ClientConfig config = testing::LoopbackConfig(stub.port());
    config.max_retries = 0;
    Client client(config);
    EXPECT_EQ(static_cast<bool>(client.ProbeBucket("bucket")), c.answered);
    ASSERT_EQ(stub.request_count(), 1u);
    EXPECT_EQ(stub.requests()[0].method, "HEAD");
    EXPECT_EQ(stub.requests()[0].target, "/bucket/");
  }
}

}  // namespace
}  // namespace qel::s3
