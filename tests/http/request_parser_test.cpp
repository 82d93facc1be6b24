#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::http {
namespace {

constexpr const char* kChunkedHead =
    "POST /save HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

struct Parsed {
  ParseOutcome outcome;
  std::string body;
  std::size_t body_bytes_used = 0;  // of the bytes after the head
};

// Feeds `head` then `rest`, `step` bytes more at a time (as a connection
// does: what was not consumed is given again with what follows).
Parsed Parse(RequestParser& parser, Request& request, const std::string& head,
             const std::string& rest, std::size_t step) {
  parser.Begin(request);
  std::size_t consumed = 0;
  EXPECT_EQ(parser.FeedHead(head, consumed).kind, ParseOutcome::Kind::kDone);
  EXPECT_EQ(consumed, head.size());
  Parsed parsed;
  std::size_t offered = 0, used = 0;
  while (true) {
    offered = std::min(rest.size(), offered + step);
    std::size_t n = 0;
    parsed.outcome =
        parser.FeedBody(std::string_view(rest).substr(used, offered - used), n, &parsed.body);
    used += n;
    if (parsed.outcome.kind != ParseOutcome::Kind::kNeedMore || offered == rest.size()) break;
  }
  parsed.body_bytes_used = used;
  return parsed;
}

// A chunked body's trailers never reach the request: not as fields, not as
// framing (Content-Length, Transfer-Encoding), not as persistence; the body
// ends right after them, wherever the bytes are split.
TEST(RequestParserTest, TrailersAreCheckedAndDropped) {
  const std::string body =
      "4\r\nQUJD\r\n0\r\nContent-Length: 5\r\nTransfer-Encoding: gzip\r\nConnection: close\r\n"
      "X-Folded: a\r\n  b\r\nX-Empty:\r\n\r\n";
  const std::string next = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, body.size() + next.size()}) {
    SCOPED_TRACE(step);
    RequestParser parser(ReadLimits{});
    Request request;
    const Parsed parsed = Parse(parser, request, kChunkedHead, body + next, step);
    EXPECT_EQ(parsed.outcome.kind, ParseOutcome::Kind::kDone);
    EXPECT_EQ(parsed.body, "QUJD");
    EXPECT_EQ(parsed.body_bytes_used, body.size());
    EXPECT_EQ(request.headers.size(), 2u);
    EXPECT_EQ(request.HeaderValue("Content-Length"), "");
    EXPECT_TRUE(parser.keep_alive());
    EXPECT_FALSE(parser.has_body());
  }
  // Without trailers, and with a last chunk that has an extension.
  for (const std::string plain : {"0\r\n\r\n", "3\r\nabc\r\n0;x=y\r\n\r\n"}) {
    RequestParser parser(ReadLimits{});
    Request request;
    const Parsed parsed = Parse(parser, request, kChunkedHead, plain + next, 1);
    EXPECT_EQ(parsed.outcome.kind, ParseOutcome::Kind::kDone) << plain;
    EXPECT_EQ(parsed.body_bytes_used, plain.size()) << plain;
  }
}

TEST(RequestParserTest, MalformedOrEndlessTrailersAreRefused) {
  struct Case {
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"0\r\nno colon\r\n\r\n", 400},
      {"0\r\n: no name\r\n\r\n", 400},
      {"0\r\n folded first\r\n\r\n", 400},
      {"0\r\nBad Name: v\r\n\r\n", 400},
      {"0\r\nX: a\x01z\r\n\r\n", 400},
      {"0\r\nX: a\nY: b\r\n\r\n", 400},
      {"0\r\nX: " + std::string(64 * 1024, 'a'), 431},
  };
  for (const Case& c : cases) {
    RequestParser parser(ReadLimits{16 * 1024, 1 << 20});
    Request request;
    const Parsed parsed = Parse(parser, request, kChunkedHead, c.body, c.body.size());
    EXPECT_EQ(parsed.outcome.kind, ParseOutcome::Kind::kRefused) << c.body.substr(0, 40);
    EXPECT_EQ(parsed.outcome.status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(request.headers.size(), 2u);
  }
}

}  // namespace
}  // namespace qel::http
