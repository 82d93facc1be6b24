// Reads of part of an object, and reads that carry the reader's validators:
// the GETs the client sends for them and what it makes of S3's answers, and
// how the downloader lays its windows over the range asked for.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "s3/client_fixture.h"
#include "s3/transfer.h"
#include "support/s3_peer.h"
#include "support/stub_http_server.h"

namespace qel::s3 {
namespace {

using qel::testing::S3Peer;
using qel::testing::Scripted;
using qel::testing::StubHttpServer;
using qel::testing::StubRequest;
using qel::testing::StubResponse;

const StubResponse kInvalidRange{416,
                                 {{"Content-Type", "application/xml"}},
                                 "<Error><Code>InvalidRange</Code><Message>The requested range is "
                                 "not satisfiable</Message><ActualObjectSize>10</ActualObjectSize>"
                                 "</Error>"};

TEST(GetObjectTest, SendsTheRangeAndValidatorsAndReadsEachKindOfAnswer) {
  struct Case {
    const char* name;
    GetObjectRequest request;
    StubResponse answer;
    std::string range_sent;
    std::optional<GetObjectAnswer::Kind> kind;  // nullopt: an Error
    std::uint64_t first, total;
  };
  GetObjectRequest current;
  current.range = RangeSpec::Span(0, 9);
  current.if_none_match = "\"abc\"";
  current.if_modified_since = "Sun, 06 Nov 1994 08:49:37 GMT";
  current.if_match = "\"abc\"";
  GetObjectRequest suffix;
  suffix.range = RangeSpec::Suffix(4);
  GetObjectRequest from;
  from.range = RangeSpec::From(6);
  const std::vector<Case> cases = {
      {"304 with the tag",
       current,
       {304, {{"ETag", "\"abc\""}, {"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"}}, ""},
       "bytes=0-9",
       GetObjectAnswer::kNotModified,
       0,
       0},
      {"suffix",
       suffix,
       {206, {{"Content-Range", "bytes 6-9/10"}}, "6789"},
       "bytes=-4",
       GetObjectAnswer::kContent,
       6,
       10},
      {"suffix longer than the object",
       suffix,
       {206, {{"Content-Range", "bytes 0-2/3"}}, "012"},
       "bytes=-4",
       GetObjectAnswer::kContent,
       0,
       3},
      {"suffix answered with another range",
       suffix,
       {206, {{"Content-Range", "bytes 5-8/10"}}, "5678"},
       "bytes=-4",
       std::nullopt,
       0,
       0},
      {"open range",
       from,
       {206, {{"Content-Range", "bytes 6-9/10"}}, "6789"},
       "bytes=6-",
       GetObjectAnswer::kContent,
       6,
       10},
      {"open range answered whole", from, {200, {}, "0123456789"}, "bytes=6-", std::nullopt, 0, 0},
      {"416 with the size in the document", from, kInvalidRange, "bytes=6-",
       GetObjectAnswer::kUnsatisfiable, 0, 10},
      {"416 with the size in Content-Range",
       from,
       {416, {{"Content-Range", "bytes */5"}}, ""},
       "bytes=6-",
       GetObjectAnswer::kUnsatisfiable,
       0,
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubHttpServer stub(Scripted({c.answer}));
    Client client(testing::LoopbackConfig(stub.port()));
    std::string seen;
    auto answer = client.GetObject("bucket", "k", c.request, [&](std::string_view piece) {
      seen.append(piece);
      return true;
    });
    ASSERT_EQ(stub.request_count(), 1u);
    const StubRequest sent = stub.requests()[0];
    EXPECT_EQ(sent.Header("Range"), c.range_sent);
    EXPECT_EQ(sent.Header("If-None-Match"), c.request.if_none_match);
    EXPECT_EQ(sent.Header("If-Modified-Since"), c.request.if_modified_since);
    EXPECT_EQ(sent.Header("If-Match"), c.request.if_match);
    ASSERT_EQ(answer.ok(), c.kind.has_value()) << (answer ? "" : answer.error().message);
    if (!answer) continue;
    EXPECT_EQ(answer->kind, *c.kind);
    EXPECT_EQ(answer->first, c.first);
    EXPECT_EQ(answer->total, c.total);
    EXPECT_EQ(answer->length, seen.size());
    EXPECT_EQ(answer->etag, c.answer.status == 304 ? "\"abc\"" : "");
  }
}

// radosgw's 416 carries neither Content-Range nor ActualObjectSize: a HEAD
// then tells the size, and a HEAD that fails is the read's failure.
TEST(GetObjectTest, A416WithoutTheSizeAsksHeadForIt) {
  GetObjectRequest from;
  from.range = RangeSpec::From(6);
  const StubResponse no_size{
      416, {{"Content-Type", "application/xml"}}, "<Error><Code>InvalidRange</Code></Error>"};
  struct Case {
    const char* name;
    StubResponse head;
    bool ok;
    std::uint64_t total;
    ErrorCode code;
  };
  const Case cases[] = {
      {"the size", {200, {{"Content-Length", "10"}, {"ETag", "\"abc\""}}, ""}, true, 10, {}},
      {"an empty object", {200, {{"Content-Length", "0"}}, ""}, true, 0, {}},
      {"gone meanwhile", {404, {}, ""}, false, 0, ErrorCode::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubHttpServer stub(Scripted({no_size, c.head}));
    Client client(testing::LoopbackConfig(stub.port()));
    auto answer = client.GetObject("bucket", "k", from, [](std::string_view) { return true; });
    ASSERT_EQ(stub.request_count(), 2u);
    EXPECT_EQ(stub.requests()[1].method, "HEAD");
    EXPECT_EQ(stub.requests()[1].target, "/bucket/k");
    EXPECT_EQ(stub.requests()[1].Header("Range"), "");
    ASSERT_EQ(answer.ok(), c.ok) << (answer ? "" : answer.error().message);
    if (!answer) {
      EXPECT_EQ(answer.error().code, c.code) << answer.error().message;
      continue;
    }
    EXPECT_EQ(answer->kind, GetObjectAnswer::kUnsatisfiable);
    EXPECT_EQ(answer->total, c.total);
  }
}

TEST(DownloaderReadTest, ARangePastTheEndStillAnswersACurrentCopyWith304) {
  // A server that weighs the range before the validators: the downloader
  // asks again for one byte with them.
  StubHttpServer stub(Scripted({kInvalidRange, {304, {{"ETag", "\"abc\""}}, ""}}));
  Downloader downloader(std::make_shared<Client>(testing::LoopbackConfig(stub.port())));
  ObjectRead read;
  read.range = RangeSpec::From(20);
  read.if_none_match = "\"abc\"";
  auto opened = downloader.Open("bucket", "k", read);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->kind, OpenedObject::kNotModified);
  EXPECT_EQ(opened->etag, "\"abc\"");
  ASSERT_EQ(stub.request_count(), 2u);
  EXPECT_EQ(stub.requests()[1].Header("Range"), "bytes=0-0");
  EXPECT_EQ(stub.requests()[1].Header("If-None-Match"), "\"abc\"");
}

std::string Pattern(size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 99;
  for (char& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>('a' + (x >> 24) % 26);
  }
  return out;
}

// Through the real S3-compatible peer, with parts of 7 bytes so that a
// 50-byte object spans many.
class DownloaderPeerReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.ok()) << "the S3 test peer did not start";
    ASSERT_TRUE(peer_.CreateBucket("reads"));
    ASSERT_TRUE(peer_.PutObject("reads", "obj", object_));
    ClientConfig config =
        testing::LoopbackConfig(peer_.port(), S3Peer::kAccessKey, S3Peer::kSecretKey);
    config.region = S3Peer::kRegion;
    TransferOptions options;
    options.part_size = 7;
    options.concurrency = 3;
    downloader_ = std::make_unique<Downloader>(std::make_shared<Client>(config), options);
  }

  int Gets() {
    int gets = 0;
    for (const auto& r : peer_.Requests()) gets += r.method == "GET";
    return gets;
  }

  S3Peer peer_;
  const std::string object_ = Pattern(50);
  std::unique_ptr<Downloader> downloader_;
};

TEST_F(DownloaderPeerReadTest, WindowsStartAndEndAtTheRangeAsked) {
  struct Case {
    const char* name;
    std::optional<RangeSpec> range;
    OpenedObject::Kind kind;
    std::uint64_t first, length;
    int gets;  // one per window: no byte outside the range is fetched
  };
  const std::vector<Case> cases = {
      {"all", std::nullopt, OpenedObject::kContent, 0, 50, 8},
      {"inside one part", RangeSpec::Span(9, 12), OpenedObject::kContent, 9, 4, 1},
      {"across parts", RangeSpec::Span(3, 40), OpenedObject::kContent, 3, 38, 6},
      {"past the end, cut", RangeSpec::Span(45, 99), OpenedObject::kContent, 45, 5, 1},
      {"open", RangeSpec::From(30), OpenedObject::kContent, 30, 20, 3},
      {"short suffix", RangeSpec::Suffix(5), OpenedObject::kContent, 45, 5, 1},
      {"suffix of many parts", RangeSpec::Suffix(20), OpenedObject::kContent, 30, 20, 3},
      {"suffix of whole parts", RangeSpec::Suffix(21), OpenedObject::kContent, 29, 21, 3},
      {"suffix longer than the object", RangeSpec::Suffix(60), OpenedObject::kContent, 0, 50, 8},
      {"from the end", RangeSpec::From(50), OpenedObject::kUnsatisfiable, 0, 0, 1},
      {"empty suffix", RangeSpec::Suffix(0), OpenedObject::kUnsatisfiable, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.ClearRequests();
    ObjectRead read;
    read.range = c.range;
    auto opened = downloader_->Open("reads", "obj", read);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->kind, c.kind);
    EXPECT_EQ(opened->total, 50u);
    if (c.kind == OpenedObject::kContent) {
      EXPECT_EQ(opened->etag.substr(0, 1), "\"");
      EXPECT_FALSE(opened->last_modified.empty());
      EXPECT_EQ(opened->first, c.first);
      ASSERT_EQ(opened->stream->length(), c.length);
      std::string got;
      for (;;) {
        auto piece = opened->stream->Next();
        ASSERT_TRUE(piece) << piece.error().message;
        if (piece->empty()) break;
        got += *piece;
      }
      EXPECT_EQ(got, object_.substr(c.first, c.length));
    }
    EXPECT_EQ(Gets(), c.gets);
  }
}

TEST_F(DownloaderPeerReadTest, ACurrentCopyCostsOneGetAndNoByte) {
  // One part: no range is left fetching ahead when the test goes on.
  ObjectRead first_part;
  first_part.range = RangeSpec::Span(0, 6);
  auto plain = downloader_->Open("reads", "obj", first_part);
  ASSERT_TRUE(plain) << plain.error().message;
  ObjectRead by_tag;
  by_tag.range = RangeSpec::Span(3, 40);
  by_tag.if_none_match = plain->etag;
  ObjectRead by_date;
  by_date.if_modified_since = plain->last_modified;
  ObjectRead other;
  other.if_none_match = "\"other\"";
  for (const ObjectRead* read : {&by_tag, &by_date}) {
    peer_.ClearRequests();
    auto opened = downloader_->Open("reads", "obj", *read);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->kind, OpenedObject::kNotModified);
    EXPECT_EQ(opened->etag, plain->etag);
    EXPECT_EQ(opened->last_modified, plain->last_modified);
    EXPECT_EQ(opened->stream, nullptr);
    EXPECT_EQ(Gets(), 1);
  }
  auto changed = downloader_->Open("reads", "obj", other);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->kind, OpenedObject::kContent);
  EXPECT_EQ(changed->stream->length(), 50u);
}

}  // namespace
}  // namespace qel::s3
