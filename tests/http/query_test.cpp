/*
 * Tests how a raw query string is cut at &, decoded and looked up by exact name, with a malformed
 * pair dropped on its own while the others survive.
 */
#include "http/query.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::http {
namespace {

using namespace std::string_literals;

// The has field tells a parameter without a value from an absent one, since Get gives the same
// result for both.
struct QueryCase {
  std::string raw;
  std::string name;
  bool has;
  std::string value;
};

TEST(ParseQueryTest, ReadsFirstWellFormedOccurrence) {
  // Splitting comes before decoding, and only the first = divides name from value, so path=a=b
  // keeps a=b. Names are decoded too: %70a+th becomes "pa th".
  const QueryCase cases[] = {
      {"path=a+b", "path", true, "a b"},
      {"path=a%2Bb", "path", true, "a+b"},
      {"path=a%2bb%20c", "path", true, "a+b c"},
      {"path=a;b", "path", false, ""},
      {"path=a;b&path=c", "path", true, "c"},
      {"x=1;y=2&path=c", "x", false, ""},
      {"redirect=true&redirect=false", "redirect", true, "true"},
      {"redirect=false&redirect=true", "redirect", true, "false"},
      {"path=%zz&path=ok", "path", true, "ok"},
      {"path=%4", "path", false, ""},
      {"path=%", "path", false, ""},
      {"p%zz=1&path=x", "path", true, "x"},
      {"redirect", "redirect", true, ""},
      {"redirect=", "redirect", true, ""},
      {"=x", "", true, "x"},
      {"a=1&&path=2&", "path", true, "2"},
      {"path=a=b", "path", true, "a=b"},
      {"%70a+th=x", "pa th", true, "x"},
      {"path=%00%ff%C3%A9", "path", true, "\0\xff\xc3\xa9"s},
      {"Path=x", "path", false, ""},
      {"", "path", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    Query q = ParseQuery(c.raw);
    EXPECT_EQ(q.Has(c.name), c.has);
    EXPECT_EQ(q.Get(c.name), c.value);
  }
}

TEST(ParseQueryTest, KeepsEveryParameterInOrder) {
  // The lone ; is dropped and the empty pieces do not count, which leaves four: both a's, b and c.
  Query q = ParseQuery("a=1&;&b=2&a=3&c");
  EXPECT_EQ(q.size(), 4u);
  EXPECT_EQ(q.Get("a"), "1");
  EXPECT_EQ(q.Get("b"), "2");
  EXPECT_TRUE(q.Has("c"));
  EXPECT_FALSE(q.Has("d"));
}

TEST(ParseQueryTest, SemicolonHelper) {
  EXPECT_TRUE(QueryHasSemicolon("path=a;b"));
  EXPECT_FALSE(QueryHasSemicolon("path=a%3Bb"));
}

}  // namespace
}  // namespace qel::http
