/*
 * Checks that AppendJsonString turns arbitrary bytes into a quoted JSON literal. A fixed table
 * pins the exact escapes and the treatment of broken UTF-8; a randomised test then has Boost.JSON
 * read the literals and compares the well-formed text with what comes back.
 */
#include "http/json_string.h"

#include <gtest/gtest.h>

// Header-only Boost.JSON, used as an independent reader of what we write.
#include <boost/json/src.hpp>

#include <random>
#include <string>

namespace qel::http {
namespace {

using namespace std::string_literals;

std::string Json(std::string_view bytes) {
  std::string out;
  AppendJsonString(out, bytes);
  return out;
}

TEST(AppendJsonStringTest, Escapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(a"b\c/)", R"("a\"b\\c/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\0\x01\x08\x0c\x1f"s, R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"/get?path=a&x=1", R"("/get?path=a\u0026x=1")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      // Well-formed multibyte text, U+FFFD itself and U+2027 stay raw.
      {"\u00e9\u20ac\U0001F600\uFFFD\u2027", "\"\u00e9\u20ac\U0001F600\uFFFD\u2027\""},
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xc1\xbf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong
      {"\xf0\x8f\xbf\xbf", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf5\x80", R"("\ufffd\ufffd")"},
      {"\xe2\x82"
       "A",
       R"("\ufffd\ufffdA")"},             // truncated, resynchronised
      {"\xe2\x82", R"("\ufffd\ufffd")"},  // truncated at the end
      {"\xf4\x8f\xbf\xbf\xed\x9f\xbf", "\"\xf4\x8f\xbf\xbf\xed\x9f\xbf\""},  // edges that are valid
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Json(in), want);
  }
}

TEST(AppendJsonStringTest, AppendsToExistingText) {
  std::string out = "x=";
  AppendJsonString(out, "a&b");
  EXPECT_EQ(out, R"(x="a\u0026b")");
}

// Expects a code point up to 0x10FFFF that is no surrogate, and does not check this. For U+20AC
// the third branch gives E0|2 = E2, 80|02 = 82 and 80|2C = AC.
void AppendUtf8(std::string& s, char32_t c) {
  if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    s.push_back(static_cast<char>(0xC0 | c >> 6));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | c >> 12));
    s.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | c >> 18));
    s.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Whatever goes in, a JSON reader accepts the literal; well-formed text comes
// back unchanged and nothing unsafe for HTML or JavaScript stays raw.
TEST(AppendJsonStringTest, RoundTripsThroughJsonReader) {
  // The fixed seed, with plain modulo instead of library distributions, gives the same inputs on
  // each run and platform.
  std::mt19937 rng(20261220);
  // Characters that need escaping, together with the edges where the UTF-8 length changes, such as
  // 0x7f to 0x80 and 0xffff to 0x10000.
  const char32_t specials[] = {0,      '\n',   '\t',   0x1f,   '"',     '\\',
                               '<',    '>',    '&',    0x7f,   0x80,    0x7ff,
                               0x2028, 0x2029, 0xfffd, 0xffff, 0x10000, 0x10ffff};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    int len = static_cast<int>(rng() % 24);
    for (int i = 0; i < len; ++i) {
      char32_t c;
      switch (rng() % 4) {
        case 0:
          c = specials[rng() % std::size(specials)];
          break;
        case 1:
          // Gives 0x20 to 0x7e, the printable ASCII range.
          c = 0x20 + rng() % 0x5f;
          break;
        default:
          // Surrogates are drawn again: they have no valid UTF-8 form, so they would come back as
          // U+FFFD and break the comparison.
          do c = rng() % 0x110000;
          while (c >= 0xD800 && c <= 0xDFFF);
      }
      AppendUtf8(text, c);
    }
    std::string json = Json(text);
    boost::json::value v = boost::json::parse(json);
    ASSERT_TRUE(v.is_string()) << json;
    EXPECT_EQ(std::string_view(v.as_string()), text);
    EXPECT_EQ(json.find_first_of("<>&\n"), std::string::npos) << json;
    EXPECT_EQ(json.find("\u2028"), std::string::npos) << json;

    // Random bytes are mostly not UTF-8 and get replaced, so only acceptance by the reader is
    // checked, not equality.
    std::string bytes;
    for (int i = 0; i < len; ++i) bytes.push_back(static_cast<char>(rng()));
    std::string lossy = Json(bytes);
    boost::system::error_code ec;
    boost::json::value w = boost::json::parse(lossy, ec);  // rejects ill-formed UTF-8
    ASSERT_FALSE(ec) << lossy;
    ASSERT_TRUE(w.is_string());
  }
}

}  // namespace
}  // namespace qel::http
