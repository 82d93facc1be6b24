#include "http/conditional.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qel::http {
namespace {

using std::chrono::system_clock;

// Sets only the method and the headers, so a decision can depend on nothing but these and the size
// and validators passed beside them.
Request WithHeaders(std::vector<Header> headers) {
  Request r;
  r.method = "GET";
  r.headers = std::move(headers);
  return r;
}

// 784111777 = Sun, 06 Nov 1994 08:49:37 GMT, the RFC's own example.
constexpr std::int64_t kExampleSeconds = 784111777;
const system_clock::time_point kExample = system_clock::from_time_t(kExampleSeconds);

TEST(HttpDateTest, ThreeFormsInOneOut) {
  EXPECT_EQ(FormatHttpDate(kExample), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The fraction is dropped, not rounded: rounding 37.999 s up would print :38, a date later than
  // the time it came from.
  EXPECT_EQ(FormatHttpDate(kExample + std::chrono::milliseconds(999)),
            "Sun, 06 Nov 1994 08:49:37 GMT");
  // The same instant as an IMF-fixdate, in the RFC 850 form and as asctime writes it. The second
  // has a two-digit year, so 94 must resolve to 1994; the third pads the day with a space and
  // names no zone, yet is read as GMT.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"})
    EXPECT_EQ(ParseHttpDate(text), kExample) << text;
  // The near misses include a missing zone, a zone other than GMT, a one-digit day, an unknown
  // month, hour 25 and text after a complete date. The parser must account for the whole text and
  // reports failure instead of a guessed time.
  for (const char* text : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 UTC",
                           "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Foo 1994 08:49:37 GMT",
                           "Sun, 06 Nov 1994 25:49:37 GMT", "1994-11-06T08:49:37Z",
                           "Sun, 06 Nov 1994 08:49:37 GMT trailing", "yesterday"})
    EXPECT_EQ(ParseHttpDate(text), std::nullopt) << text;
}

// Dates across every year the formats can write, against a file of 1994 and
// one of the date itself: no overflow, and a date past the clock's last
// instant (2262) is later than every file and equal to none.
TEST(HttpDateTest, AnyYearComparesWithoutOverflow) {
  const auto far = system_clock::time_point::max();
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;  // nullopt: far future
  };
  const Case cases[] = {
      {"Mon, 01 Jan 1900 00:00:00 GMT", -2208988800},
      {"Mon Jan  1 00:00:00 1900", -2208988800},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648},
      {"Tue Jan 19 03:14:08 2038", 2147483648},
      {"Fri, 11 Apr 2262 23:47:16 GMT", 9223372036},  // the clock's last whole second
      {"Fri, 11 Apr 2262 23:47:17 GMT", std::nullopt},
      {"Sun, 06 Nov 2994 08:49:37 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 2994", std::nullopt},
      {"Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt},
      {"Fri Dec 31 23:59:59 9999", std::nullopt},
  };
  Validators of_1994;
  of_1994.last_modified = kExample;
  for (const Case& c : cases) {
    const auto parsed = ParseHttpDate(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.seconds ? system_clock::time_point(std::chrono::seconds(*c.seconds)) : far)
        << c.text;
    const bool after_1994 = !c.seconds || *c.seconds >= kExampleSeconds;
    EXPECT_EQ(EvaluateGet(WithHeaders({{"If-Modified-Since", c.text}}), 10, of_1994).kind,
              after_1994 ? GetDecision::kNotModified : GetDecision::kFull)
        << c.text;
    EXPECT_EQ(
        EvaluateGet(WithHeaders({{"If-Range", c.text}, {"Range", "bytes=0-1"}}), 10, of_1994).kind,
        GetDecision::kFull)
        << c.text;
    // A file of that very date: the range holds when the date is one a file can have.
    Validators same;
    same.last_modified = *parsed;
    EXPECT_EQ(
        EvaluateGet(WithHeaders({{"If-Range", c.text}, {"Range", "bytes=0-1"}}), 10, same).kind,
        c.seconds ? GetDecision::kPartial : GetDecision::kFull)
        << c.text;
    // What is formatted reads back as itself (the clock's last second for far ones).
    EXPECT_EQ(ParseHttpDate(FormatHttpDate(*parsed)),
              std::chrono::floor<std::chrono::seconds>(*parsed))
        << c.text;
  }
  // A file time past 2262 (the stores give it as the last nanosecond the
  // clock holds) is later than any date a file of this era can have, and
  // not later than a far-future date.
  const Validators of_far = LocalFileValidators(5, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(
      EvaluateGet(WithHeaders({{"If-Modified-Since", "Tue, 19 Jan 2038 03:14:08 GMT"}}), 10, of_far)
          .kind,
      GetDecision::kFull);
  EXPECT_EQ(
      EvaluateGet(WithHeaders({{"If-Modified-Since", "Sun, 06 Nov 2994 08:49:37 GMT"}}), 10, of_far)
          .kind,
      GetDecision::kNotModified);
  EXPECT_EQ(FormatHttpDate(*of_far.last_modified), "Fri, 11 Apr 2262 23:47:16 GMT");
}

TEST(ValidatorsTest, LocalTagsChangeWithEachPartAndAreStrong) {
  const std::string tag = LocalFileEtag(5, 1700000000123456789);
  // Size and time in hex, and nothing else: no inode or other mark of where
  // the file lies on disk.
  EXPECT_EQ(tag, "\"5-17979cfe3d85cd15\"");
  EXPECT_NE(tag, LocalFileEtag(6, 1700000000123456789));
  EXPECT_NE(tag, LocalFileEtag(5, 1700000000123456790));  // one nanosecond later
  // The time and size fields cannot run into each other.
  EXPECT_NE(LocalFileEtag(0x12, 0x3), LocalFileEtag(0x1, 0x23));

  const Validators v = LocalFileValidators(5, kExampleSeconds * 1000000000 + 500);
  EXPECT_EQ(v.last_modified, kExample);  // whole seconds, as HTTP dates carry

  EXPECT_EQ(S3Etag("\"9b2cf535f27731c974343645a3985328\""), "\"9b2cf535f27731c974343645a3985328\"");
  EXPECT_EQ(S3Etag("\"abc-2\""), "\"abc-2\"");  // multipart uploads
  EXPECT_EQ(S3Etag("W/\"abc\""), "");
  EXPECT_EQ(S3Etag("abc"), "");
  EXPECT_EQ(S3Etag("\"abc"), "");
  EXPECT_EQ(S3Etag("\"a\"b\""), "");
}

TEST(RangeTest, OneBytesRange) {
  struct Case {
    const char* header;
    std::uint64_t size;
    GetDecision::Kind kind;
    // Both bounds are inclusive. Rows that expect no partial answer leave them at 0, and the loop
    // does not compare them.
    std::uint64_t first = 0, last = 0;
  };
  // With a size of 10 the valid offsets are 0 to 9. A suffix counts from the end, so -3 gives
  // first = 10 - 3 = 7 and last = 9, while -30 stops at 0 instead of wrapping below it. A
  // well-formed range that selects no byte is unsatisfiable, as with a start of 10 or an empty
  // file; a malformed one is ignored.
  const Case cases[] = {
      {"bytes=0-0", 10, GetDecision::kPartial, 0, 0},
      {"bytes=0-9", 10, GetDecision::kPartial, 0, 9},
      {"bytes=2-5", 10, GetDecision::kPartial, 2, 5},
      {"bytes=5-", 10, GetDecision::kPartial, 5, 9},
      {"bytes=5-100", 10, GetDecision::kPartial, 5, 9},  // last clipped to the end
      {"bytes=-3", 10, GetDecision::kPartial, 7, 9},
      {"bytes=-30", 10, GetDecision::kPartial, 0, 9},  // suffix longer than the file
      {"BYTES=1-2", 10, GetDecision::kPartial, 1, 2},  // the unit is case-insensitive
      {" bytes=1-2 ", 10, GetDecision::kPartial, 1, 2},
      {"bytes=10-", 10, GetDecision::kUnsatisfiable},
      {"bytes=10-20", 10, GetDecision::kUnsatisfiable},
      {"bytes=-0", 10, GetDecision::kUnsatisfiable},
      {"bytes=0-", 0, GetDecision::kUnsatisfiable},
      {"bytes=-5", 0, GetDecision::kUnsatisfiable},
      // Several ranges or a malformed header: the whole file, as without Range.
      {"bytes=0-1,3-4", 10, GetDecision::kFull},
      {"bytes=0-1, 20-30", 10, GetDecision::kFull},
      {"bytes=5-2", 10, GetDecision::kFull},
      {"bytes=a-b", 10, GetDecision::kFull},
      {"bytes=-", 10, GetDecision::kFull},
      {"bytes=1", 10, GetDecision::kFull},
      {"bytes=+1-2", 10, GetDecision::kFull},
      {"bytes=1 - 2", 10, GetDecision::kFull},
      {"items=0-1", 10, GetDecision::kFull},
      {"bytes 0-1", 10, GetDecision::kFull},
      {"bytes=99999999999999999999-", 10, GetDecision::kFull},  // beyond 64 bits
      {"", 10, GetDecision::kFull},
  };
  for (const Case& c : cases) {
    const GetDecision d = EvaluateRange(c.header, c.size);
    EXPECT_EQ(d.kind, c.kind) << c.header << " of " << c.size;
    if (c.kind == GetDecision::kPartial && d.kind == c.kind) {
      EXPECT_EQ(d.range.first, c.first) << c.header;
      EXPECT_EQ(d.range.last, c.last) << c.header;
    }
  }
}

// If-None-Match is weighed first and, when present, silences If-Modified-Since; a 304 settles the
// matter before Range is looked at; If-Range then decides whether Range still counts. With Range
// first, a client whose copy is current would be sent bytes it already has.
TEST(ConditionalGetTest, ValidatorsAndRangesInTheirOrder) {
  Validators v;
  v.etag = "\"abc\"";
  v.last_modified = kExample;
  const std::string same_date = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string earlier = "Sun, 06 Nov 1994 08:49:36 GMT";
  struct Case {
    const char* what;
    std::vector<Header> headers;
    GetDecision::Kind kind;
  };
  // If-None-Match compares tags weakly, so W/"abc" matches "abc". If-Range compares them strongly,
  // because bytes of a merely equivalent version cannot be joined to those a client holds. When
  // If-Range fails, the answer is the whole file, not an error.
  const std::vector<Case> cases = {
      {"no conditions", {}, GetDecision::kFull},
      {"matching tag", {{"If-None-Match", "\"abc\""}}, GetDecision::kNotModified},
      {"tag in a list", {{"If-None-Match", "\"x\", W/\"abc\""}}, GetDecision::kNotModified},
      {"weak form matches weakly", {{"If-None-Match", "W/\"abc\""}}, GetDecision::kNotModified},
      {"star", {{"If-None-Match", "*"}}, GetDecision::kNotModified},
      {"other tag", {{"If-None-Match", "\"abd\""}}, GetDecision::kFull},
      {"malformed list", {{"If-None-Match", "abc"}}, GetDecision::kFull},
      {"unmodified since", {{"If-Modified-Since", same_date}}, GetDecision::kNotModified},
      {"modified since", {{"If-Modified-Since", earlier}}, GetDecision::kFull},
      {"not a date", {{"If-Modified-Since", "yesterday"}}, GetDecision::kFull},
      // If-None-Match wins: a tag that differs means modified, whatever the date.
      {"tag beats date",
       {{"If-None-Match", "\"old\""}, {"If-Modified-Since", same_date}},
       GetDecision::kFull},
      {"range", {{"Range", "bytes=0-1"}}, GetDecision::kPartial},
      {"304 before range",
       {{"If-None-Match", "\"abc\""}, {"Range", "bytes=0-1"}},
       GetDecision::kNotModified},
      {"if-range tag holds",
       {{"If-Range", "\"abc\""}, {"Range", "bytes=0-1"}},
       GetDecision::kPartial},
      {"if-range tag changed",
       {{"If-Range", "\"old\""}, {"Range", "bytes=0-1"}},
       GetDecision::kFull},
      {"if-range weak never holds",
       {{"If-Range", "W/\"abc\""}, {"Range", "bytes=0-1"}},
       GetDecision::kFull},
      {"if-range date holds",
       {{"If-Range", same_date}, {"Range", "bytes=0-1"}},
       GetDecision::kPartial},
      {"if-range older date", {{"If-Range", earlier}, {"Range", "bytes=0-1"}}, GetDecision::kFull},
      {"unsatisfiable", {{"Range", "bytes=100-"}}, GetDecision::kUnsatisfiable},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EvaluateGet(WithHeaders(c.headers), 10, v).kind, c.kind) << c.what;

  // A store that has no tag: If-None-Match cannot match, dates still work.
  Validators dated;
  dated.last_modified = kExample;
  EXPECT_EQ(EvaluateGet(WithHeaders({{"If-None-Match", "*"}}), 10, dated).kind, GetDecision::kFull);
  EXPECT_EQ(EvaluateGet(WithHeaders({{"If-Modified-Since", same_date}}), 10, dated).kind,
            GetDecision::kNotModified);
}

TEST(ConditionalGetTest, HeadersOfEachAnswer) {
  Validators v;
  v.etag = "\"abc\"";
  v.last_modified = kExample;
  struct Case {
    GetDecision decision;
    int status;
    const char* content_range;  // "" when none
    bool validators;
  };
  const Case cases[] = {
      {{GetDecision::kFull, {}}, 200, "", true},
      {{GetDecision::kNotModified, {}}, 304, "", true},
      {{GetDecision::kPartial, {2, 5}}, 206, "bytes 2-5/10", true},
      {{GetDecision::kUnsatisfiable, {}}, 416, "bytes */10", false},
  };
  for (const Case& c : cases) {
    Response r;
    ApplyGetDecision(c.decision, 10, v, r);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.HeaderValue("Content-Range"), c.content_range) << c.status;
    EXPECT_EQ(r.HeaderValue("Accept-Ranges"), "bytes") << c.status;
    EXPECT_EQ(r.HeaderValue("ETag"), c.validators ? "\"abc\"" : "") << c.status;
    EXPECT_EQ(r.HeaderValue("Last-Modified"), c.validators ? "Sun, 06 Nov 1994 08:49:37 GMT" : "")
        << c.status;
  }
}

// What a store is told before it fetches: the parsed range and only the
// validators that EvaluateGet would weigh, in a form a peer reads alike.
TEST(ConditionalGetTest, PreconditionsForTheStore) {
  struct Case {
    std::vector<Header> headers;
    // No size is known at this stage, so a suffix stays a suffix and is not turned into offsets.
    // Ignored ranges, such as 5-2 or a list, look the same as no Range header.
    std::optional<RangeSpec> range;
    std::string if_none_match, if_modified_since;
  };
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  // In the last row neither condition is passed on: the weak tag is held back, yet it still rules
  // out the date. Passing the date alone could make a store report "not modified" although the tag
  // differs.
  const std::vector<Case> cases = {
      {{}, std::nullopt, "", ""},
      {{{"Range", "bytes=2-5"}}, RangeSpec::Span(2, 5), "", ""},
      {{{"Range", "bytes=7-"}}, RangeSpec::From(7), "", ""},
      {{{"Range", "bytes=-3"}}, RangeSpec::Suffix(3), "", ""},
      {{{"Range", "bytes=0-1,4-5"}}, std::nullopt, "", ""},
      {{{"Range", "bytes=5-2"}}, std::nullopt, "", ""},
      {{{"If-None-Match", " \"a\", \"b\" "}}, std::nullopt, "\"a\", \"b\"", ""},
      {{{"If-None-Match", "*"}}, std::nullopt, "*", ""},
      // A weak tag or a malformed list is weighed here only.
      {{{"If-None-Match", "W/\"a\""}}, std::nullopt, "", ""},
      {{{"If-None-Match", "\"a\" junk"}}, std::nullopt, "", ""},
      // Any date form, passed on as an IMF-fixdate; ignored beside If-None-Match.
      {{{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}}, std::nullopt, "", date},
      {{{"If-Modified-Since", "yesterday"}}, std::nullopt, "", ""},
      {{{"If-None-Match", "W/\"a\""}, {"If-Modified-Since", date}}, std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    GetPreconditions got = ReadPreconditions(WithHeaders(c.headers));
    SCOPED_TRACE(c.headers.empty() ? "" : c.headers[0].value);
    // Fatal, since got.range is dereferenced below; a failure ends the whole test, not just this
    // case.
    ASSERT_EQ(got.range.has_value(), c.range.has_value());
    if (c.range) {
      // All the fields are compared whatever the kind, so those a kind does not use must match
      // what the RangeSpec factories leave in them.
      EXPECT_EQ(got.range->kind, c.range->kind);
      EXPECT_EQ(got.range->first, c.range->first);
      EXPECT_EQ(got.range->last, c.range->last);
      EXPECT_EQ(got.range->suffix, c.range->suffix);
    }
    EXPECT_EQ(got.if_none_match, c.if_none_match);
    EXPECT_EQ(got.if_modified_since, c.if_modified_since);
  }
}

}  // namespace
}  // namespace qel::http
