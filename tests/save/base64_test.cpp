/*
 * Checks base64 decoding against a hand-written table and a reference encoder, with the text
 * arriving whole or in pieces. A Base64Decoder is bound to an output string, takes any number of
 * Feed calls and then one Finish, which decides whether the text ended on a complete group.
 * FeedParts wraps that order for the table cases, so that one call and many calls can be compared.
 * The later tests drive the decoder directly to check appending, error offsets and reuse after
 * Reset.
 */
#include "save/base64.h"

#include "support/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace qel {
namespace {

// The reference encoder, optionally breaking the text into CRLF lines.
std::string Encode(std::string_view bytes, std::size_t line = 0) {
  return testing::Base64Lines(bytes, line, "\r\n");
}

// std::mt19937 yields the same sequence for a seed on every platform, so a failing length and seed
// can be reproduced. The cast keeps the low eight bits, and zero bytes can occur anywhere.
std::string RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

struct Outcome {
  bool ok;
  std::string bytes;
};

Outcome FeedParts(const std::vector<std::string_view>& parts) {
  Outcome outcome{true, {}};
  Base64Decoder decoder(outcome.bytes);
  // Feed stands left of && so that later parts are still fed after a failure; the other way round,
  // short-circuiting would skip them and a decoder that forgot its error would go unnoticed.
  for (std::string_view part : parts) outcome.ok = decoder.Feed(part) && outcome.ok;
  outcome.ok = decoder.Finish() && outcome.ok;
  return outcome;
}

struct Case {
  std::string_view text;
  bool ok;
  std::string_view bytes;  // expected when ok
};

// In "QR==" the characters stand for 010000 and 010001: the first eight bits give 'A' and the
// remaining 0001 is dropped. The text with a zero byte needs its explicit length, since a view
// built from the bare literal would end at "QU".
const Case kCases[] = {
    {"", true, ""},
    {"QQ==", true, "A"},
    {"QUI=", true, "AB"},
    {"QUJD", true, "ABC"},
    {"QUJDRA==", true, "ABCD"},
    {"QUJDREVGR0hJSktMTU5PUA==", true, "ABCDEFGHIJKLMNOP"},
    {"+/+/", true, "\xfb\xff\xbf"},
    // Bits of the last character that carry no data are ignored.
    {"QR==", true, "A"},
    {"QX==", true, "A"},
    {"QUJ=", true, "AB"},
    // CR and LF anywhere, padding included.
    {"\r\n", true, ""},
    {"QU\r\nJD\n", true, "ABC"},
    {"\nQ\rQ=\r\n=\r\n", true, "A"},
    {"QUJD\r\nQUJD\r\n", true, "ABCABC"},
    // Incomplete last group.
    {"Q", false, ""},
    {"QQ", false, ""},
    {"QQ=", false, ""},
    {"QUI", false, ""},
    {"QUJDQ", false, ""},
    {"QUJDQUJ", false, ""},
    // '=' where no padding can stand, or too much of it.
    {"=", false, ""},
    {"====", false, ""},
    {"Q===", false, ""},
    {"QUI==", false, ""},
    {"QUJD=", false, ""},
    {"QQ=A", false, ""},
    // Nothing but CR/LF after the padding.
    {"QQ==QQ==", false, ""},
    {"QQ==\r\nQUJD", false, ""},
    {"QUI=\n=", false, ""},
    // Bytes outside the alphabet.
    {"QUJ D", false, ""},
    {" QUJD", false, ""},
    {"QUJD\t", false, ""},
    {"QU-D", false, ""},
    {"QU_D", false, ""},
    {"QUJD,QUJD", false, ""},
    {std::string_view("QU\0D", 4), false, ""},
    {"QUJ\xff", false, ""},
};

TEST(Base64Test, DecodesByTheRules) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.text << '"');
    Result<std::string> decoded = DecodeBase64(c.text);
    // ASSERT leaves the test before a failed result could be dereferenced below.
    ASSERT_EQ(decoded.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*decoded, c.bytes);
    }
  }
}

// The pairs i <= j cut a text into three parts, empty ones included; four characters give 15 ways.
TEST(Base64Test, AnySplitIntoChunksDecodesLikeTheWhole) {
  std::vector<std::string_view> texts;
  for (const Case& c : kCases) texts.push_back(c.text);
  const std::string long_text = "QUJDREVG\r\nR0hJSktM\nTU5PUA=\r\n=\r\n";
  // The space stands at offset 28, after seven complete groups, so the failure comes when there is
  // already decodable text before it.
  const std::string long_bad = "QUJDREVGR0hJSktMTU5PUFFSU1RV VldY";
  texts.push_back(long_text);
  texts.push_back(long_bad);

  for (std::string_view text : texts) {
    SCOPED_TRACE(::testing::Message() << '"' << text << '"');
    const Outcome whole = FeedParts({text});
    for (std::size_t i = 0; i <= text.size(); ++i) {
      for (std::size_t j = i; j <= text.size(); ++j) {
        const Outcome split = FeedParts({text.substr(0, i), text.substr(i, j - i), text.substr(j)});
        ASSERT_EQ(split.ok, whole.ok) << "split at " << i << ", " << j;
        if (whole.ok) {
          ASSERT_EQ(split.bytes, whole.bytes) << "split at " << i << ", " << j;
        }
      }
    }
    std::vector<std::string_view> bytewise;
    for (std::size_t i = 0; i < text.size(); ++i) bytewise.push_back(text.substr(i, 1));
    const Outcome by_byte = FeedParts(bytewise);
    EXPECT_EQ(by_byte.ok, whole.ok);
    if (whole.ok) {
      EXPECT_EQ(by_byte.bytes, whole.bytes);
    }
  }
}

TEST(Base64Test, RoundTripsAgainstReferenceEncoder) {
  for (std::size_t n = 0; n < 100; ++n) {
    const std::string bytes = RandomBytes(n, static_cast<std::uint32_t>(n));
    Result<std::string> decoded = DecodeBase64(Encode(bytes));
    ASSERT_TRUE(decoded.ok()) << n;
    ASSERT_EQ(*decoded, bytes) << n;
  }
  // 3 << 20 is a multiple of three, so the three sizes end in no padding, "==" and "=" in turn.
  for (std::size_t n :
       {std::size_t{3} << 20, (std::size_t{3} << 20) + 1, (std::size_t{3} << 20) + 2}) {
    const std::string bytes = RandomBytes(n, 7);
    // Lines of 76 break between groups; with 61, one more than a multiple of four, the break moves
    // through the places of a group.
    for (std::size_t line : {std::size_t{0}, std::size_t{76}, std::size_t{61}}) {
      SCOPED_TRACE(::testing::Message() << n << " bytes, line " << line);
      const std::string text = Encode(bytes, line);
      Result<std::string> decoded = DecodeBase64(text);
      ASSERT_TRUE(decoded.ok());
      EXPECT_TRUE(*decoded == bytes);

      // The same text in uneven chunks, appended after existing bytes.
      std::string out = "kept";
      Base64Decoder decoder(out);
      std::mt19937 rng(static_cast<std::uint32_t>(line));
      std::size_t at = 0;
      while (at < text.size()) {
        // Adding 1 keeps len above zero, so the loop always advances.
        const std::size_t len = std::min<std::size_t>(text.size() - at, 1 + rng() % 5000);
        ASSERT_TRUE(decoder.Feed(std::string_view(text).substr(at, len)));
        at += len;
      }
      ASSERT_TRUE(decoder.Finish());
      EXPECT_TRUE(out == "kept" + bytes);
    }
  }
}

TEST(Base64Test, ForeignByteAnywhereInLongTextFailsAtItsOffset) {
  const std::string good = Encode(RandomBytes(3000, 11));
  std::mt19937 rng(3);
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < 80; ++i) offsets.push_back(i);
  // 3000 bytes encode to 4000 characters without padding. Leaving out the last four guarantees
  // that a data character follows each replaced one.
  for (int i = 0; i < 200; ++i) offsets.push_back(rng() % (good.size() - 4));
  for (std::size_t offset : offsets) {
    for (char bad : {' ', '-', '=', '\x80'}) {
      std::string text = good;
      text[offset] = bad;
      // '=' can start padding in the third or fourth place of a group; the
      // data character after it is then the first that cannot stand.
      const std::size_t expected = bad == '=' && offset % 4 >= 2 ? offset + 1 : offset;
      std::string out;
      Base64Decoder decoder(out);
      EXPECT_FALSE(decoder.Feed(text) && decoder.Finish()) << offset << " '" << bad << "'";
      EXPECT_EQ(decoder.error_offset(), expected) << offset << " '" << bad << "'";
    }
  }
}

TEST(Base64Test, ResetStartsANewText) {
  std::string out;
  Base64Decoder decoder(out);
  EXPECT_FALSE(decoder.Feed("QU!"));
  EXPECT_FALSE(decoder.Feed("QUJD"));  // the failure sticks
  decoder.Reset();
  out.clear();
  EXPECT_TRUE(decoder.Feed("QU"));
  // Without this Reset the pending "QU" would join "QUJD" into six characters, and Finish would
  // fail.
  decoder.Reset();
  EXPECT_TRUE(decoder.Feed("QUJD"));
  EXPECT_TRUE(decoder.Finish());
  EXPECT_EQ(out, "ABC");
}

}  // namespace
}  // namespace qel
