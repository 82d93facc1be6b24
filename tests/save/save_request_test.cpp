/*
 * Checks how a JSON save request is bound to a LegacySave, its base64 content decoded on the way.
 * One table of bodies and expected results goes through three routes: BindLegacySave on the whole
 * body, a LegacySaveBinder fed in pieces, and a binder that passes the decoded content to a
 * ContentSink. A binder is built with a body size, fed until Feed returns false or the body ends,
 * and then asked for its result with Finish. The remaining tests build bodies that do not suit a
 * table: deep nesting, content split by escapes, and contents of megabytes.
 */
#include "save/save_request.h"

#include "support/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace qel {
namespace {

// One body and what it must bind to. The members after ok have defaults equal to an untouched
// request, so a case names just the fields it expects to be set. The designated initializers in
// the table must keep the order of declaration here.
struct BindCase {
  const char* name;
  std::string body;
  bool ok;
  // The decoded bytes, not the base64 text. After a "data:" prefix, the piece between the first
  // and second ';' is what gets decoded: "data:;QUJD;more" gives "ABC". The usual
  // "data:image/png;base64,QUJD" therefore fails, because its piece is "base64,QUJD" and the comma
  // is outside the alphabet.
  std::string content = {};
  std::string path = {};
  // The number must be written as an integer within int64: 100.0 and 1e2 are refused although
  // their values are whole. A missing or null height and -0 all expect 0.
  std::int64_t height = 0;
  bool overwrite = false;
  // Invalid UTF-8 in text fields becomes one U+FFFD for each bad byte, not one for each sequence:
  // F4 90 80 80 gives four of them, while the valid C3 A9 after it is kept.
  std::string mime_type = {};
};

// Some literals are broken in the middle of a word because a \x escape takes every hex digit that
// follows: without the break, "\xB1" and "es" would be read as an escape \xB1e. Keys match
// regardless of ASCII letter case, and U+017F (C5 BF) counts as 's', whereas U+03BF and U+0131 do
// not stand in for 'o' and 'i'. A key that does not match is ignored together with its value, as
// long as that value is valid JSON.
const BindCase kBindCases[] = {
    // Keys and their spellings.
    {.name = "all fields",
     .body = R"({"content":"QUJD","path":"a/b.png",)"
             R"("properties":{"height":100,"overwrite":true,"mimeType":"image/png"}})",
     .ok = true,
     .content = "ABC",
     .path = "a/b.png",
     .height = 100,
     .overwrite = true,
     .mime_type = "image/png"},
    {.name = "no properties",
     .body = R"({"content":"QUJD","path":"p"})",
     .ok = true,
     .content = "ABC",
     .path = "p"},
    {.name = "keys in other letter case",
     .body =
         R"({"Content":"QUJD","PATH":"p","pRoPeRtIeS":{"HEIGHT":5,"OverWrite":true,"mimetype":"m"}})",
     .ok = true,
     .content = "ABC",
     .path = "p",
     .height = 5,
     .overwrite = true,
     .mime_type = "m"},
    {.name = "long s folds to s",
     .body = "{\"propertie\xC5\xBF\":{\"height\":7}}",
     .ok = true,
     .height = 7},
    {.name = "long s escaped",
     .body = R"({"\u017fpath":"x","propertie\u017f":{"height":7}})",
     .ok = true,
     .height = 7},
    {.name = "other lookalikes do not fold",
     .body = "{\"c\xCE\xBFntent\":\"!!\",\"propert\xC4\xB1"
             "es\":1}",
     .ok = true},
    {.name = "key with escapes",
     .body = R"({"c\u006fntent":"QUJD","\u0050ATH":"p"})",
     .ok = true,
     .content = "ABC",
     .path = "p"},
    {.name = "unknown keys and their values ignored",
     .body = R"({"x":{"content":"!!","a":[1,{"path":"no"},[[[]]]]},"content":"QUJD",)"
             R"("height":"h","mimeType":1,"path2":"no","properties":{"content":"zz",)"
             R"("path":7,"y":[true,null,1.5,1e400,123456789012345678901234567890,"s"]}})",
     .ok = true,
     .content = "ABC"},
    {.name = "long unknown key",
     .body = R"({"contentcontentcontentcontentcontentcontent":"!!","path":"p"})",
     .ok = true,
     .path = "p"},
    // Keys given twice.
    {.name = "later path wins", .body = R"({"path":"a","PATH":"b"})", .ok = true, .path = "b"},
    {.name = "invalid content replaced by valid",
     .body = R"({"content":"!!","content":"QUJD"})",
     .ok = true,
     .content = "ABC"},
    {.name = "valid content replaced by invalid",
     .body = R"({"content":"QUJD","content":"!!"})",
     .ok = false},
    {.name = "data: without ';' replaced",
     .body = R"({"content":"data:x","content":"QQ=="})",
     .ok = true,
     .content = "A"},
    {.name = "longer content replaced by shorter",
     .body = R"({"content":"QUJDRA==","content":"QQ=="})",
     .ok = true,
     .content = "A"},
    {.name = "properties member by member",
     .body = R"({"properties":{"height":5,"mimeType":"m","overwrite":true},)"
             R"("properties":{"height":6}})",
     .ok = true,
     .height = 6,
     .overwrite = true,
     .mime_type = "m"},
    // Null.
    {.name = "body null", .body = "null", .ok = true},
    {.name = "body null among spaces", .body = " \r\n null \t", .ok = true},
    {.name = "null fields",
     .body = R"({"content":null,"path":null,"properties":null})",
     .ok = true},
    {.name = "null properties members",
     .body = R"({"properties":{"height":null,"overwrite":null,"mimeType":null}})",
     .ok = true},
    {.name = "null keeps earlier values",
     .body = R"({"content":"QUJD","path":"a","properties":{"height":3},"content":null,)"
             R"("path":null,"properties":null,"properties":{"height":null}})",
     .ok = true,
     .content = "ABC",
     .path = "a",
     .height = 3},
    {.name = "null keeps earlier invalid content",
     .body = R"({"content":"!!","content":null})",
     .ok = false},
    // Body forms.
    {.name = "empty object", .body = "{}", .ok = true},
    {.name = "empty body", .body = "", .ok = false},
    {.name = "whitespace body", .body = " \r\n\t ", .ok = false},
    {.name = "array body", .body = R"([{"content":"QUJD"}])", .ok = false},
    {.name = "empty array body", .body = "[]", .ok = false},
    {.name = "number body", .body = "1", .ok = false},
    {.name = "string body", .body = R"("QUJD")", .ok = false},
    {.name = "boolean body", .body = "true", .ok = false},
    {.name = "unclosed object", .body = R"({"content":"QUJD")", .ok = false},
    {.name = "trailing comma", .body = R"({"content":"QUJD",})", .ok = false},
    {.name = "comment", .body = R"(/**/{"content":"QUJD"})", .ok = false},
    {.name = "single quotes", .body = R"({'content':'QUJD'})", .ok = false},
    {.name = "invalid JSON in an unknown value", .body = R"({"x":[1,,2],"path":"p"})", .ok = false},
    {.name = "text after the object",
     .body = R"({"path":"p"} and more {)",
     .ok = true,
     .path = "p"},
    {.name = "second object after the first",
     .body = R"({"path":"p"}{"path":"q"})",
     .ok = true,
     .path = "p"},
    {.name = "text after null", .body = "null, not JSON", .ok = true},
    // Types of the fields.
    {.name = "content number", .body = R"({"content":1})", .ok = false},
    {.name = "content boolean", .body = R"({"content":true})", .ok = false},
    {.name = "content array", .body = R"({"content":["QUJD"]})", .ok = false},
    {.name = "content object", .body = R"({"content":{}})", .ok = false},
    {.name = "path number", .body = R"({"path":7})", .ok = false},
    {.name = "mimeType boolean", .body = R"({"properties":{"mimeType":false}})", .ok = false},
    {.name = "properties string", .body = R"({"properties":"height"})", .ok = false},
    {.name = "properties array", .body = R"({"properties":[]})", .ok = false},
    {.name = "properties number", .body = R"({"properties":1})", .ok = false},
    {.name = "height 100", .body = R"({"properties":{"height":100}})", .ok = true, .height = 100},
    {.name = "height -5", .body = R"({"properties":{"height":-5}})", .ok = true, .height = -5},
    {.name = "height -0", .body = R"({"properties":{"height":-0}})", .ok = true},
    {.name = "height int64 max",
     .body = R"({"properties":{"height":9223372036854775807}})",
     .ok = true,
     .height = INT64_MAX},
    {.name = "height int64 min",
     .body = R"({"properties":{"height":-9223372036854775808}})",
     .ok = true,
     .height = INT64_MIN},
    {.name = "height above int64",
     .body = R"({"properties":{"height":9223372036854775808}})",
     .ok = false},
    {.name = "height below int64",
     .body = R"({"properties":{"height":-9223372036854775809}})",
     .ok = false},
    {.name = "height quoted", .body = R"({"properties":{"height":"100"}})", .ok = false},
    {.name = "height fraction", .body = R"({"properties":{"height":100.5}})", .ok = false},
    {.name = "height zero fraction", .body = R"({"properties":{"height":100.0}})", .ok = false},
    {.name = "height exponent", .body = R"({"properties":{"height":1e2}})", .ok = false},
    {.name = "height boolean", .body = R"({"properties":{"height":true}})", .ok = false},
    {.name = "height object", .body = R"({"properties":{"height":{}}})", .ok = false},
    {.name = "overwrite false", .body = R"({"properties":{"overwrite":false}})", .ok = true},
    {.name = "overwrite quoted", .body = R"({"properties":{"overwrite":"true"}})", .ok = false},
    {.name = "overwrite number", .body = R"({"properties":{"overwrite":1}})", .ok = false},
    // Content: prefix and base64.
    {.name = "data: prefix", .body = R"({"content":"data:x;QUJD"})", .ok = true, .content = "ABC"},
    {.name = "data: pieces after the second ';' dropped",
     .body = R"({"content":"data:;QUJD;more"})",
     .ok = true,
     .content = "ABC"},
    {.name = "data: dropped pieces need not be base64",
     .body = "{\"content\":\"data:\xff \\u0000;QUJD;\xfe !\"}",
     .ok = true,
     .content = "ABC"},
    {.name = "data: escaped ';'",
     .body = R"({"content":"data:x\u003bQUJD"})",
     .ok = true,
     .content = "ABC"},
    {.name = "data: RFC 2397 form",
     .body = R"({"content":"data:image/png;base64,QUJD"})",
     .ok = false},
    {.name = "data: without ';'", .body = R"({"content":"data:image/png"})", .ok = false},
    {.name = "data: alone", .body = R"({"content":"data:"})", .ok = false},
    {.name = "data: empty piece", .body = R"({"content":"data:x;"})", .ok = true},
    {.name = "data: upper case", .body = R"({"content":"DATA:x;QUJD"})", .ok = false},
    {.name = "data without colon is base64",
     .body = R"({"content":"data"})",
     .ok = true,
     .content = "\x75\xab\x5a"},
    {.name = "base64 beginning like data:",
     .body = R"({"content":"dGVzdA=="})",
     .ok = true,
     .content = "test"},
    {.name = "short prefix of data:", .body = R"({"content":"dat"})", .ok = false},
    {.name = "CR LF escapes in base64",
     .body = R"({"content":"QU\r\nJD\r\nQQ\n==\r\n"})",
     .ok = true,
     .content = "ABCA"},
    {.name = "missing padding", .body = R"({"content":"QUJDQQ"})", .ok = false},
    {.name = "spaces", .body = R"({"content":"QUJD QUJD"})", .ok = false},
    {.name = "tab escape", .body = R"({"content":"QUJD\t"})", .ok = false},
    {.name = "empty content", .body = R"({"content":"","path":"p"})", .ok = true, .path = "p"},
    // Text fields.
    {.name = "path passed on unchanged",
     .body = R"({"path":"../a b/\u00e9\/c.PNG?x=1"})",
     .ok = true,
     .path = "../a b/\xC3\xA9/c.PNG?x=1"},
    {.name = "surrogate pair",
     .body = R"({"path":"\ud83d\ude00"})",
     .ok = true,
     .path = "\xF0\x9F\x98\x80"},
    {.name = "invalid UTF-8 replaced byte by byte",
     .body = "{\"path\":\"a\xff"
             "b\xC0\x80"
             "c\xE2\x82"
             "d\xED\xA0\x80\",\"properties\":"
             "{\"mimeType\":\"\xF4\x90\x80\x80\xC3\xA9\"}}",
     .ok = true,
     .path = "a\uFFFD"
             "b\uFFFD\uFFFD"
             "c\uFFFD\uFFFD"
             "d\uFFFD\uFFFD\uFFFD",
     .mime_type = "\uFFFD\uFFFD\uFFFD\uFFFD\xC3\xA9"},
    {.name = "control character in string", .body = "{\"path\":\"a\x01\"}", .ok = false},
};

// ASSERT_EQ returns from this function alone, so after a mismatch the calling loop goes on to the
// next case.
void ExpectBinds(const BindCase& c, const Result<LegacySave>& bound) {
  // The message is read only when binding failed; a case that bound against expectation prints
  // "bound" instead, since there is no error to ask for.
  ASSERT_EQ(bound.ok(), c.ok) << (bound.ok() ? "bound" : bound.error().message);
  // A failed result holds no request, so there is nothing to compare, and the case's other members
  // have no meaning.
  if (!c.ok) return;
  EXPECT_EQ(bound->Content, c.content);
  EXPECT_EQ(bound->Path, c.path);
  EXPECT_EQ(bound->Properties.Height, c.height);
  EXPECT_EQ(bound->Properties.Overwrite, c.overwrite);
  EXPECT_EQ(bound->Properties.MimeType, c.mime_type);
}

// For repeated keys the last value that is not null decides. "!!" followed by "QUJD" binds "ABC",
// so undecodable content must not fail the request at once, but "!!" followed by null still fails
// because null leaves the earlier state alone. Properties merge member by member: a second object
// with just a height keeps the earlier mimeType and overwrite.
TEST(BindLegacySaveTest, BindsByTheRules) {
  for (const BindCase& c : kBindCases) {
    SCOPED_TRACE(c.name);
    ExpectBinds(c, BindLegacySave(c.body));
  }
}

// Fed in pieces as a body arrives from the network, every case binds as it
// does whole, wherever the cuts fall.
TEST(BindLegacySaveTest, PiecewiseFeedingBindsLikeTheWholeBody) {
  for (const BindCase& c : kBindCases) {
    // Pieces of one byte cut inside every escape, literal, number and multi-byte character; 64 is
    // longer than many of the bodies, which then arrive whole.
    for (std::size_t piece : {1, 2, 3, 7, 64}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      LegacySaveBinder binder(c.body.size());
      // substr shortens the last piece to what is left. An empty body is never fed at all, so
      // Finish alone has to report it as an error.
      for (std::size_t at = 0; at < c.body.size(); at += piece)
        if (!binder.Feed(std::string_view(c.body).substr(at, piece))) break;
      // Finish is called even after Feed returned false, and the outcome is judged by its result
      // alone.
      ExpectBinds(c, binder.Finish());
    }
  }
}

TEST(BindLegacySaveTest, UnknownValuesNestMuchDeeperThanTheDefaultLimit) {
  // The body object is the first level; the limit is 10000 levels.
  auto nested = [](int levels) {
    // nested(2) gives {"x":[[]],"path":"p"}. The path comes after the nested value, so binding it
    // shows that parsing carried on past the closing brackets.
    return R"({"x":)" + std::string(levels, '[') + std::string(levels, ']') + R"(,"path":"p"})";
  };
  // 9999 arrays inside the body object make exactly 10000 levels; one more array below makes 10001
  // and must fail.
  Result<LegacySave> deep = BindLegacySave(nested(9999));
  ASSERT_TRUE(deep.ok()) << deep.error().message;
  EXPECT_EQ(deep->Path, "p");
  EXPECT_FALSE(BindLegacySave(nested(10000)).ok());
}

// A JSON escape makes the parser hand a string over in parts, split where the
// escape stands; escaping each character in turn splits the content at every
// place, the "data:" prefix included.
TEST(BindLegacySaveTest, ContentSplitAnywhereBindsLikeTheWhole) {
  // The list mixes contents that bind with ones that fail, such as "dat" and "data:;QQ=", because
  // a split must neither break good content nor let bad content through.
  for (std::string content :
       {"data:x;QUJD", "data:;QUJD;more", "QUJDRA==", "data:image/png;base64,QUJD",
        "data:image/png", "dat", "data", "data:;QQ=", "data:x;QQ==;"}) {
    const Result<LegacySave> whole = BindLegacySave(R"({"content":")" + content + R"("})");
    for (std::size_t at = 0; at < content.size(); ++at) {
      SCOPED_TRACE(::testing::Message() << content << " split at " << at);
      // Room for a backslash, 'u', four hex digits and the terminating zero, seven bytes in all.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(content[at]));
      const std::string body =
          R"({"content":")" + content.substr(0, at) + escape + content.substr(at + 1) + R"("})";
      const Result<LegacySave> split = BindLegacySave(body);
      ASSERT_EQ(split.ok(), whole.ok());
      if (whole.ok()) {
        EXPECT_EQ(split->Content, whole->Content);
      }
    }
  }
}

// Keeps what a binder hands it, as a store's upload stream would.
class RecordingSink final : public ContentSink {
 public:
  // Drops what an earlier "content" delivered, so that bytes ends up holding the last one alone.
  // largest_piece is kept, as it covers the whole run.
  bool Restart() override {
    bytes.clear();
    ++restarts;
    return true;
  }
  bool Append(std::string_view piece) override {
    largest_piece = std::max(largest_piece, piece.size());
    bytes.append(piece);
    // Set to 3, the counter lets three calls succeed and fails the fourth, which sees 0. It then
    // goes on to -1, so a further call would succeed again: the binder has to remember the failure
    // itself. The default of -1 counts away from zero and does not fail.
    return appends_left-- != 0;
  }
  std::string bytes;
  int restarts = 0;
  std::size_t largest_piece = 0;
  int appends_left = -1;  // the Append that fails (counting down), or none
};

// With a sink, content goes there instead of into the bound request, the
// binding otherwise the same for every case and every way of feeding it.
TEST(BindLegacySaveTest, ContentGoesToASinkAsItIsDecoded) {
  for (const BindCase& c : kBindCases) {
    // 1 << 20 exceeds every body in the table, so that round feeds each one whole.
    for (std::size_t piece : {1, 7, 64, 1 << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      RecordingSink sink;
      LegacySaveBinder binder(c.body.size(), &sink);
      for (std::size_t at = 0; at < c.body.size(); at += piece)
        if (!binder.Feed(std::string_view(c.body).substr(at, piece))) break;
      Result<LegacySave> bound = binder.Finish();
      ASSERT_EQ(bound.ok(), c.ok) << (bound.ok() ? "bound" : bound.error().message);
      // A failed bind may already have passed decoded bytes on, so the sink's contents are
      // compared for successful cases only.
      if (!c.ok) continue;
      EXPECT_EQ(bound->Content, "");
      // A case without content expects an empty string here, which holds because the sink was
      // never given anything. Where a longer content is replaced by a shorter one, leftover bytes
      // would show up as a mismatch.
      EXPECT_EQ(sink.bytes, c.content);
      EXPECT_EQ(bound->Path, c.path);
      EXPECT_EQ(bound->Properties.Height, c.height);
    }
  }
  // A later "content" starts the sink anew.
  RecordingSink sink;
  // The body below has 42 characters, so the size given here need not be exact for the bind to
  // succeed.
  LegacySaveBinder binder(100, &sink);
  binder.Feed(R"({"content":"QUJD","content":"data:x;WFla"})");
  ASSERT_TRUE(binder.Finish().ok());
  // One restart for each "content" key, the first included.
  EXPECT_EQ(sink.restarts, 2);
  EXPECT_EQ(sink.bytes, "XYZ");
}

TEST(BindLegacySaveTest, LargeContentReachesASinkInBoundedPiecesAndItsFailureIsAnError) {
  std::mt19937 rng(9);
  // 3 << 20 bytes at no more than 256 KiB a piece take at least 12 Append calls, so the sink that
  // fails on its fourth call does so in the middle of the content.
  std::string bytes(3 << 20, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  const std::string text = testing::Base64(bytes);
  const std::string body = R"({"path":"big.bin","content":")" + text + R"("})";
  {
    RecordingSink sink;
    LegacySaveBinder binder(body.size(), &sink);
    binder.Feed(body);  // one piece: the binder cuts it up itself
    ASSERT_TRUE(binder.Finish().ok());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
    EXPECT_TRUE(sink.bytes == bytes);
    EXPECT_LE(sink.largest_piece, 256u * 1024);
  }
  {  // a sink that cannot write (a full disk, say)
    RecordingSink sink;
    sink.appends_left = 3;
    LegacySaveBinder binder(body.size(), &sink);
    binder.Feed(body);
    // The result of Feed is not looked at, so the sink's failure has to come out of Finish.
    EXPECT_FALSE(binder.Finish().ok());
  }
}

TEST(BindLegacySaveTest, LargeContentRoundTrips) {
  std::mt19937 rng(5);
  // 1048577 leaves a remainder of 2 when divided by three, so the base64 text ends in one '='.
  std::string bytes((std::size_t{1} << 20) + 1, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());

  // Lines of 76 characters joined by the JSON escapes \r\n, as mail-style
  // encoders write them; the escapes make the parser deliver many parts.
  const std::string plain = testing::Base64(bytes);
  // The doubled backslashes put the four characters \r\n into the body as JSON escapes. Real CR
  // and LF bytes would be control characters, which are not allowed inside a JSON string.
  const std::string lines = testing::Base64Lines(bytes, 76, "\\r\\n");
  // In the third text the lines lie between two ';', and "end" after the second is dropped without
  // being decoded; as base64 its three characters would be an incomplete group.
  for (const std::string& text : {plain, lines, "data:application/x-bytes;" + lines + ";end"}) {
    Result<LegacySave> bound =
        BindLegacySave(R"({"path":"big.bin","content":")" + text + R"(","x":1})");
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    EXPECT_TRUE(bound->Content == bytes);
    EXPECT_EQ(bound->Path, "big.bin");
  }
}

}  // namespace
}  // namespace qel
