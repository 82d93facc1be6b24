/*
 * Checks the three path helpers with tables of input and expected output: decoding % escapes,
 * escaping a path, and cleaning dots and repeated slashes by text alone. Decoding returns a Result
 * whose error names the bad escape, and escaping is checked by decoding its output back to the
 * input.
 */
#include "http/url.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::http {
namespace {

using namespace std::string_literals;

TEST(DecodePathTest, DecodesEscapesAndKeepsPlus) {
  // A plus stays a plus, since it means a space only in form data. An escaped slash becomes a
  // plain one and can't be told from a separator afterwards. The "s" suffix keeps the NUL byte in
  // the expected string.
  const std::pair<std::string, std::string> cases[] = {
      {"/get", "/get"},
      {"/a%20b", "/a b"},
      {"/a+b", "/a+b"},
      {"/%2Fx%2f", "//x/"},
      {"/%e2%82%AC", "/\xe2\x82\xac"},
      {"%41%42c", "ABc"},
      {"/%00", "/\0"s},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    Result<std::string> got = DecodePath(in);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, want);
  }
}

TEST(DecodePathTest, RejectsMalformedEscape) {
  // The message quotes up to three characters from the percent sign on, fewer when the input ends:
  // "/%%41" reports "%%4" and "/a%4" reports "%4".
  const std::pair<std::string, std::string> cases[] = {
      {"/%zz", "%zz"}, {"/a%4", "%4"}, {"/a%", "%"}, {"/%41%g1", "%g1"}, {"/%%41", "%%4"}};
  for (const auto& [in, escape] : cases) {
    SCOPED_TRACE(in);
    Result<std::string> got = DecodePath(in);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, "invalid URL escape \"" + escape + "\"");
  }
}

TEST(EscapePathTest, EscapesAllButPathCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"/get", "/get"},
      {"AZaz09-_.~$&+,/:;=@", "AZaz09-_.~$&+,/:;=@"},
      {"/a b", "/a%20b"},
      {"/a?b#c%d", "/a%3Fb%23c%25d"},
      {"\"<>\\^`{|}'!*()[]", "%22%3C%3E%5C%5E%60%7B%7C%7D%27%21%2A%28%29%5B%5D"},
      {"/\xc3\xa9", "/%C3%A9"},
      {"\0\x1f\x7f\xff"s, "%00%1F%7F%FF"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(EscapePath(in), want);
    // Decoding must give back the exact bytes, including NUL and those from 0x80 up.
    Result<std::string> back = DecodePath(want);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, in);
  }
}

TEST(CleanPathTest, LexicalCleaning) {
  // A ".." takes away the name before it; with none left it is kept in a relative path and dropped
  // at the root. In "abc/def/../../../ghi/jkl/../../../mno" the third and sixth ".." find no name,
  // which leaves "../../mno".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"//abc", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"..", ".."},
      {"../..", "../.."},
      {"/..", "/"},
      {"/../a/", "/a"},
      {"..a/b..", "..a/b.."},
      {".../x/...", ".../x/..."},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanPath(in), want);
    EXPECT_EQ(CleanPath(want), want);  // already clean
  }
}

}  // namespace
}  // namespace qel::http
