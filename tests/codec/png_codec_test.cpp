/*
 * Checks PNG decoding into 8-bit pre-multiplied RGBA rasters and encoding back to straight-alpha
 * files. Decoder tests build a PngPicture from seeded noise or formulas, write it to a PNG in
 * memory, decode it and compare each pixel with a value worked out here from the original samples.
 * Encoder tests run the other way: they fill a Raster, encode it, then examine the chunk list and
 * the pixels read back. Two further tests run the same input through the whole-buffer code and the
 * libpng path and demand equal results, including equal error messages.
 */
#include "codec/png_codec.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "image/fixtures.h"

namespace qel::codec {
namespace {

using testing::Channels;
using testing::Noise;
using testing::PngPicture;

using Pixel = std::array<std::uint8_t, 4>;

// The working-raster value of a straight 8-bit colour, derived the long way round:
// widen both to 16 bits, pre-multiply, keep the upper byte.
std::uint8_t Premultiplied8(std::uint32_t c, std::uint32_t a) {
  // The largest product, 65535 * 65535, still fits in 32 unsigned bits. Both divisions drop the
  // remainder: c = 200, a = 100 gives 51400 * 25700 / 65535 = 20156, whose upper byte is 78.
  // Rounding to nearest anywhere would shift some expected values by one.
  return static_cast<std::uint8_t>(((c * 257) * (a * 257) / 65535) >> 8);
}
// The same rule for samples that are already 16 bits wide, so nothing is widened first. The low
// byte is dropped only after multiplying: c = 65535 with a = 32768 gives 32768, then 128.
std::uint8_t Premultiplied16(std::uint32_t c, std::uint32_t a) {
  return static_cast<std::uint8_t>((c * a / 65535) >> 8);
}

// Decodes with a size check that accepts any dimensions, so an error seen by the caller comes from
// the decoding itself.
Result<Raster> Decode(const std::string& png) {
  return DecodePng(png, [](std::int64_t, std::int64_t) { return Status::Ok(); });
}

// One PNG layout to decode. The name becomes the test's suffix, so it must be unique and
// alphanumeric. For palettes, transparency means an alpha list; for grey and RGB it means a colour
// key.
struct ConversionCase {
  const char* name;
  int color_type;
  int bit_depth;
  bool interlaced;
  bool transparency;  // tRNS: palette alpha or a colour key
};

class PngConversionTest : public ::testing::TestWithParam<ConversionCase> {};

// A noisy picture of the given layout; about one pixel in eight matches the key.
PngPicture MakePicture(const ConversionCase& c, Noise& noise) {
  // At 13 pixels wide, rows of 1, 2 and 4-bit samples end partway through a byte, and neither side
  // is a multiple of the 8-pixel interlace pattern.
  PngPicture p;
  p.width = 13;
  p.height = 11;
  p.bit_depth = c.bit_depth;
  p.color_type = c.color_type;
  p.interlaced = c.interlaced;
  const int channels = Channels(c.color_type);
  const std::uint32_t limit = 1u << c.bit_depth;
  if (c.color_type == PNG_COLOR_TYPE_PALETTE) {
    // The palette is filled to 2^depth entries, so any sample drawn below limit is a valid index.
    const std::uint32_t entries = limit;
    for (std::uint32_t i = 0; i < entries * 3; ++i) p.palette.push_back(noise.Next(256));
    if (c.transparency) {
      // Shorter than the palette: the entries after it stay opaque.
      for (std::uint32_t i = 0; i < (entries + 1) / 2; ++i)
        p.palette_alpha.push_back(noise.Next(256));
      // Guarantees a fully transparent entry whatever the noise gave. Rounding the list length up
      // keeps this index valid even for a two-colour palette, where the list has one entry.
      p.palette_alpha[0] = 0;
    }
  }
  // The key is drawn from the same range as the samples, because a value beyond the bit depth
  // could never match.
  if (c.transparency && c.color_type != PNG_COLOR_TYPE_PALETTE) {
    p.has_key = true;
    for (auto& k : p.key) k = static_cast<std::uint16_t>(noise.Next(limit));
  }
  for (int i = 0; i < p.width * p.height; ++i) {
    // Decided once per pixel, so all channels match the key together; independent RGB samples
    // would hardly ever do so. Without a key no number is drawn here, and the noise goes to the
    // samples alone.
    const bool keyed = p.has_key && noise.Next(8) == 0;
    for (int ch = 0; ch < channels; ++ch) {
      p.samples.push_back(keyed ? p.key[ch] : static_cast<std::uint16_t>(noise.Next(limit)));
    }
  }
  return p;
}

// Works out the RGBA bytes the decoder should give for one pixel, straight from the samples handed
// to the writer. The order matters: the key is compared at the original depth, then values are
// widened, and pre-multiplication comes last.
Pixel Expected(const PngPicture& p, int index) {
  const int channels = Channels(p.color_type);
  const std::uint16_t* s = p.samples.data() + static_cast<std::size_t>(index) * channels;
  const int depth = p.bit_depth;
  if (p.color_type == PNG_COLOR_TYPE_PALETTE) {
    const std::uint8_t* rgb = p.palette.data() + 3 * s[0];
    // The alpha list may be shorter than the palette; indices past its end are opaque, so their
    // colours need no multiplication.
    if (s[0] >= p.palette_alpha.size()) return {rgb[0], rgb[1], rgb[2], 255};
    const std::uint8_t a = p.palette_alpha[s[0]];
    return {Premultiplied8(rgb[0], a), Premultiplied8(rgb[1], a), Premultiplied8(rgb[2], a), a};
  }
  const bool grey = (p.color_type & PNG_COLOR_MASK_COLOR) == 0;
  const int colours = grey ? 1 : 3;
  std::uint32_t c[3];
  for (int i = 0; i < 3; ++i) c[i] = s[grey ? 0 : i];
  // Opaque at the picture's own depth, for example 15 for 4-bit grey; the widening below turns
  // that into 255.
  std::uint32_t a = (1u << depth) - 1;
  if (p.color_type & PNG_COLOR_MASK_ALPHA) a = s[colours];
  // Only the colour channels count, and all of them must match. Comparing before any bits are
  // dropped keeps 16-bit values apart that share an upper byte. A match sets alpha to 0, which
  // also makes the pre-multiplied colour 0.
  if (p.has_key) {
    bool match = true;
    for (int i = 0; i < colours; ++i) match = match && s[i] == p.key[i];
    if (match) a = 0;
  }
  // Alpha is cut to its upper byte rather than rounded, so 0x80FF gives 0x80, while the colours
  // are multiplied by the full 16-bit alpha.
  if (depth == 16) {
    return {Premultiplied16(c[0], a), Premultiplied16(c[1], a), Premultiplied16(c[2], a),
            static_cast<std::uint8_t>(a >> 8)};
  }
  // Bit replication widens 1, 2 and 4-bit grey: v × 255 / (2^depth - 1) exactly.
  const std::uint32_t widen = 255 / ((1u << depth) - 1);
  for (auto& v : c) v *= widen;
  a *= widen;
  return {Premultiplied8(c[0], a), Premultiplied8(c[1], a), Premultiplied8(c[2], a),
          static_cast<std::uint8_t>(a)};
}

TEST_P(PngConversionTest, DecodesToPremultipliedRgba8) {
  const ConversionCase& c = GetParam();
  // The seed makes a failure repeatable. Interlacing is not part of it, so Rgb8 and Rgb8Interlaced
  // hold the same pixels and differ only in how the file stores them.
  Noise noise(c.color_type * 100 + c.bit_depth * 2 + c.transparency);
  const PngPicture picture = MakePicture(c, noise);
  Result<Raster> raster = Decode(testing::WritePng(picture));
  ASSERT_TRUE(raster.ok()) << raster.error().message;
  ASSERT_EQ(raster->width, picture.width);
  ASSERT_EQ(raster->height, picture.height);
  for (int i = 0; i < picture.width * picture.height; ++i) {
    // Indexing by pixel number across the whole picture relies on rows being packed, with a stride
    // of exactly 4 * width.
    const std::uint8_t* got = raster->pixels.get() + 4 * i;
    const Pixel want = Expected(picture, i);
    ASSERT_EQ((Pixel{got[0], got[1], got[2], got[3]}), want) << "pixel " << i;
  }
}

// The cases cover the five colour types, with interlacing on some of them; Palette8Alpha is the
// interlaced palette case. The final lambda names each test after its case instead of a number.
INSTANTIATE_TEST_SUITE_P(
    Layouts, PngConversionTest,
    ::testing::Values(ConversionCase{"Grey1", PNG_COLOR_TYPE_GRAY, 1, false, false},
                      ConversionCase{"Grey2", PNG_COLOR_TYPE_GRAY, 2, false, false},
                      ConversionCase{"Grey2Key", PNG_COLOR_TYPE_GRAY, 2, false, true},
                      ConversionCase{"Grey4Interlaced", PNG_COLOR_TYPE_GRAY, 4, true, false},
                      ConversionCase{"Grey8", PNG_COLOR_TYPE_GRAY, 8, false, false},
                      ConversionCase{"Grey8Key", PNG_COLOR_TYPE_GRAY, 8, false, true},
                      ConversionCase{"Grey16", PNG_COLOR_TYPE_GRAY, 16, false, false},
                      ConversionCase{"Grey16Key", PNG_COLOR_TYPE_GRAY, 16, false, true},
                      ConversionCase{"GreyAlpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false},
                      ConversionCase{"GreyAlpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, false},
                      ConversionCase{"Rgb8", PNG_COLOR_TYPE_RGB, 8, false, false},
                      ConversionCase{"Rgb8Interlaced", PNG_COLOR_TYPE_RGB, 8, true, false},
                      ConversionCase{"Rgb8Key", PNG_COLOR_TYPE_RGB, 8, false, true},
                      ConversionCase{"Rgb16", PNG_COLOR_TYPE_RGB, 16, false, false},
                      ConversionCase{"Rgb16Key", PNG_COLOR_TYPE_RGB, 16, false, true},
                      ConversionCase{"Rgba8", PNG_COLOR_TYPE_RGBA, 8, false, false},
                      ConversionCase{"Rgba8Interlaced", PNG_COLOR_TYPE_RGBA, 8, true, false},
                      ConversionCase{"Rgba16", PNG_COLOR_TYPE_RGBA, 16, false, false},
                      ConversionCase{"Palette1", PNG_COLOR_TYPE_PALETTE, 1, false, false},
                      ConversionCase{"Palette2", PNG_COLOR_TYPE_PALETTE, 2, false, false},
                      ConversionCase{"Palette4Alpha", PNG_COLOR_TYPE_PALETTE, 4, false, true},
                      ConversionCase{"Palette8", PNG_COLOR_TYPE_PALETTE, 8, false, false},
                      ConversionCase{"Palette8Alpha", PNG_COLOR_TYPE_PALETTE, 8, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Every colour/alpha pair of 8-bit RGBA, and the same for grey with alpha.
TEST(PngDecodeTest, StraightAlphaRuleHoldsForEveryPair) {
  for (const int type : {PNG_COLOR_TYPE_RGBA, PNG_COLOR_TYPE_GRAY_ALPHA}) {
    // Alpha is the row and colour the column, so one 256 x 256 picture holds all 65536 pairs.
    PngPicture p;
    p.width = 256;
    p.height = 256;
    p.color_type = type;
    for (int a = 0; a < 256; ++a) {
      for (int c = 0; c < 256; ++c) {
        // In RGBA the three colour channels follow different formulas, so swapped channels would
        // show up. Grey has one colour sample, which must come back in all three.
        if (type == PNG_COLOR_TYPE_RGBA) {
          p.samples.insert(p.samples.end(), {std::uint16_t(c), std::uint16_t(255 - c),
                                             std::uint16_t(c / 2), std::uint16_t(a)});
        } else {
          p.samples.insert(p.samples.end(), {std::uint16_t(c), std::uint16_t(a)});
        }
      }
    }
    Result<Raster> raster = Decode(testing::WritePng(p));
    ASSERT_TRUE(raster.ok()) << raster.error().message;
    for (int a = 0; a < 256; ++a) {
      for (int c = 0; c < 256; ++c) {
        const std::uint8_t* got = raster->row(a) + 4 * c;
        const std::uint8_t g = type == PNG_COLOR_TYPE_RGBA ? 255 - c : c;
        const std::uint8_t b = type == PNG_COLOR_TYPE_RGBA ? c / 2 : c;
        ASSERT_EQ((Pixel{got[0], got[1], got[2], got[3]}),
                  (Pixel{Premultiplied8(c, a), Premultiplied8(g, a), Premultiplied8(b, a),
                         std::uint8_t(a)}))
            << "type " << type << " c " << c << " a " << a;
      }
    }
  }
}

// The callback must receive the width and height in that order, which the unequal sides 7 and 5
// can tell apart, and its refusal must become the result of the decode.
TEST(PngDecodeTest, SizeCheckSeesHeaderAndItsErrorStopsTheDecode) {
  PngPicture p;
  p.width = 7;
  p.height = 5;
  p.samples.assign(7 * 5 * 3, 9);
  std::int64_t seen_w = 0, seen_h = 0;
  // The return type is spelled out because the body returns an Error, which has to convert to
  // Status.
  Result<Raster> r = DecodePng(testing::WritePng(p), [&](std::int64_t w, std::int64_t h) -> Status {
    seen_w = w;
    seen_h = h;
    return Error{"refused"};
  });
  ASSERT_FALSE(r.ok());
  // The callback's message comes back as it was given, without the "png: " prefix that the next
  // test expects on decoding failures.
  EXPECT_EQ(r.error().message, "refused");
  EXPECT_EQ(seen_w, 7);
  EXPECT_EQ(seen_h, 5);
}

TEST(PngDecodeTest, DamagedFilesFailWithLibpngsMessage) {
  PngPicture p;
  p.width = 40;
  p.height = 40;
  Noise noise(3);
  for (int i = 0; i < 40 * 40 * 3; ++i) p.samples.push_back(noise.Next(256));
  const std::string good = testing::WritePng(p);
  std::vector<testing::PngChunk> chunks = testing::PngChunks(good);

  std::string bad_crc = good;
  // Four of the ten bytes skipped are the chunk type, so this flips bits in the seventh data byte.
  bad_crc[good.find("IDAT") + 10] ^= 0x55;  // data changed, CRC not

  std::vector<testing::PngChunk> no_idat;
  for (const auto& c : chunks) {
    if (c.type != "IDAT") no_idat.push_back(c);
  }

  // In order: half the file, the file without its 12-byte IEND chunk, a checksum mismatch, no
  // image data at all, and the 8-byte signature alone.
  for (const std::string& damaged :
       {good.substr(0, good.size() / 2), good.substr(0, good.size() - 12), bad_crc,
        testing::AssemblePng(no_idat), std::string(good.substr(0, 8))}) {
    Result<Raster> r = Decode(damaged);
    ASSERT_FALSE(r.ok()) << damaged.size();
    // rfind with position 0 matches only at the start, so this is a prefix test. The length check
    // after it demands some text beyond the five prefix characters.
    EXPECT_EQ(r.error().message.rfind("png: ", 0), 0u) << r.error().message;
    EXPECT_GT(r.error().message.size(), 5u);
  }
}

// The whole-buffer decoder against libpng on the same files: every filter
// type, both depths, with and without alpha, several IDATs, and files it must
// hand to libpng (damaged, colour keyed) with libpng's outcome.
TEST(PngDecodeTest, WholeBufferDecodeMatchesLibpng) {
  // Both decoders must agree on success first, since only then can both values or both errors be
  // read. A failed ASSERT leaves just this lambda, so the loops go on to the remaining files.
  const auto same = [](const std::string& file) {
    Result<Raster> fast = DecodePng(file, [](std::int64_t, std::int64_t) { return Status::Ok(); });
    Result<Raster> slow =
        DecodeWithLibpng(file, [](std::int64_t, std::int64_t) { return Status::Ok(); });
    ASSERT_EQ(fast.ok(), slow.ok()) << (fast.ok() ? slow.error().message : fast.error().message);
    if (!fast.ok()) {
      EXPECT_EQ(fast.error().message, slow.error().message);
      return;
    }
    ASSERT_EQ(fast->width, slow->width);
    ASSERT_EQ(fast->height, slow->height);
    // Compares whole strides, so any bytes between rows would have to agree as well.
    const std::size_t bytes = fast->stride() * fast->height;
    EXPECT_EQ(std::vector<std::uint8_t>(fast->pixels.get(), fast->pixels.get() + bytes),
              std::vector<std::uint8_t>(slow->pixels.get(), slow->pixels.get() + bytes));
  };
  for (const int type : {PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGBA}) {
    for (const int depth : {8, 16}) {
      for (const int filters : {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG,
                                PNG_FILTER_PAETH, PNG_ALL_FILTERS}) {
        SCOPED_TRACE("type " + std::to_string(type) + " depth " + std::to_string(depth) +
                     " filters " + std::to_string(filters));
        PngPicture p;
        p.width = 203;
        p.height = 71;
        p.color_type = type;
        p.bit_depth = depth;
        p.filters = filters;
        Noise noise(type * 7 + depth + filters);
        const std::uint32_t top = depth == 16 ? 65536 : 256;
        for (int y = 0; y < p.height; ++y)
          for (int x = 0; x < p.width; ++x)
            for (int c = 0; c < Channels(type); ++c) {
              // Gradients for the predictors, noise and extremes for the edges.
              const std::uint32_t v =
                  (x + y) % 9 == 0 ? noise.Next(top) : (x * 997 + y * 131 * (c + 1)) % top;
              // Every fifth column of an RGBA picture gets alpha 0; RGB pictures have no channel 3
              // and are unaffected.
              p.samples.push_back(static_cast<std::uint16_t>(c == 3 && x % 5 == 0 ? 0 : v));
            }
        const std::string file = testing::WritePng(p);
        same(file);
        // The variants below run once for each type and depth, on the file written with all
        // filters allowed.
        if (filters != PNG_ALL_FILTERS) continue;

        // Damaged or unusual files: whatever libpng makes of them.
        std::string bad_crc = file;
        bad_crc[file.find("IDAT") + 20] ^= 0x10;
        same(bad_crc);
        // Removes the IEND chunk, which takes 12 bytes, and the 8 bytes in front of it.
        same(file.substr(0, file.size() - 20));
        p.has_key = true;
        same(testing::WritePng(p));
        // These chunks come from file, which was written before has_key was set, so the two
        // pictures assembled below carry no colour key.
        std::vector<testing::PngChunk> chunks = testing::PngChunks(file);
        // Inserted directly after IHDR. The explicit length of 3 is needed because the text
        // contains a zero byte, where a plain C string would end.
        chunks.insert(chunks.begin() + 1, testing::PngChunk{"tEXt", std::string("k\0v", 3)});
        same(testing::AssemblePng(chunks));
        // Two from the end is the place before the last IDAT, as IEND must stay last. The first
        // tEXt chunk is still present.
        chunks.insert(chunks.end() - 2, testing::PngChunk{"tEXt", std::string("k\0v", 3)});
        same(testing::AssemblePng(chunks));  // IDATs split by a chunk
      }
    }
  }
}

// ---- encoder ----

Raster MakeRaster(std::int64_t w, std::int64_t h, const std::vector<std::uint8_t>& rgba) {
  Raster r = Raster::Allocate(w, h);
  // The bytes are copied as they stand, so callers supply colours already pre-multiplied, in
  // packed rows. Nothing checks the length: rgba must not exceed the 4 * w * h bytes of a packed
  // raster.
  std::copy(rgba.begin(), rgba.end(), r.pixels.get());
  return r;
}

// Requires IHDR, one or more IDATs and IEND, with nothing else between them. The IHDR data is
// compared whole, which also pins the bit depth to 8. A failed ASSERT ends only this helper, not
// the calling test.
void ExpectOnlyCriticalChunks(const std::string& png, int color_type, std::int64_t w,
                              std::int64_t h) {
  const std::vector<testing::PngChunk> chunks = testing::PngChunks(png);
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks.front().type, "IHDR");
  EXPECT_EQ(chunks.front().data, testing::Ihdr(w, h, 8, color_type));
  EXPECT_EQ(chunks.back().type, "IEND");
  for (std::size_t i = 1; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i].type, "IDAT");
}

TEST(PngEncodeTest, OpaqueRasterIsWrittenAsRgbWithOnlyCriticalChunks) {
  Noise noise(5);
  std::vector<std::uint8_t> rgba;
  for (int i = 0; i < 9 * 4; ++i)
    rgba.insert(rgba.end(), {std::uint8_t(noise.Next(256)), std::uint8_t(noise.Next(256)),
                             std::uint8_t(noise.Next(256)), 255});
  Result<std::string> png = EncodePng(MakeRaster(9, 4, rgba));
  ASSERT_TRUE(png.ok()) << png.error().message;
  ExpectOnlyCriticalChunks(*png, PNG_COLOR_TYPE_RGB, 9, 4);
  // With alpha 255 straight and pre-multiplied colours are equal, so the input bytes can be
  // compared directly.
  EXPECT_EQ(testing::ReadPng(*png).rgba, rgba);
}

TEST(PngEncodeTest, TranslucentRasterIsWrittenWithStraightAlpha) {
  // Every valid pre-multiplied pair c <= a, row a.
  std::vector<std::uint8_t> rgba;
  for (int a = 0; a < 256; ++a) {
    for (int c = 0; c < 256; ++c) {
      // A pre-multiplied colour cannot exceed its alpha, so columns beyond a repeat the value a.
      // The other two channels, v / 2 and a - v, stay within a too.
      const int v = std::min(c, a);
      rgba.insert(rgba.end(),
                  {std::uint8_t(v), std::uint8_t(v / 2), std::uint8_t(a - v), std::uint8_t(a)});
    }
  }
  Result<std::string> png = EncodePng(MakeRaster(256, 256, rgba));
  ASSERT_TRUE(png.ok()) << png.error().message;
  ExpectOnlyCriticalChunks(*png, PNG_COLOR_TYPE_RGBA, 256, 256);
  const testing::DecodedPng d = testing::ReadPng(*png);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    const std::uint32_t a = rgba[i + 3];
    Pixel want{0, 0, 0, 0};
    // Alpha 0 leaves no colour to recover and would divide by zero, so the whole pixel must read
    // back as zeros. Otherwise the division truncates: 50 at alpha 100 gives 32767, then 127, and
    // a colour equal to its alpha gives 255.
    if (a != 0) {
      for (int ch = 0; ch < 3; ++ch)
        want[ch] = static_cast<std::uint8_t>((rgba[i + ch] * 65535u / a) >> 8);
      want[3] = static_cast<std::uint8_t>(a);
    }
    ASSERT_EQ((Pixel{d.rgba[i], d.rgba[i + 1], d.rgba[i + 2], d.rgba[i + 3]}), want)
        << "at " << i / 4;
  }
}

TEST(PngEncodeTest, IdatChunksHoldAtMost32768Bytes) {
  Noise noise(11);
  std::vector<std::uint8_t> rgba;
  for (int i = 0; i < 300 * 200; ++i)
    rgba.insert(rgba.end(), {std::uint8_t(noise.Next(256)), std::uint8_t(noise.Next(256)),
                             std::uint8_t(noise.Next(256)), 255});
  Result<std::string> png = EncodePng(MakeRaster(300, 200, rgba));
  ASSERT_TRUE(png.ok()) << png.error().message;
  int idats = 0;
  for (const auto& chunk : testing::PngChunks(*png)) {
    if (chunk.type != "IDAT") continue;
    ++idats;
    // The limit applies to the data alone, without the chunk's length, type and checksum.
    EXPECT_LE(chunk.data.size(), 32768u);
  }
  // 180000 bytes would fill six chunks of 32768 if stored uncompressed, so asking for at least
  // four leaves room for slight compression.
  EXPECT_GT(idats, 3);  // noise hardly compresses: 180 kB of pixels
  EXPECT_EQ(testing::ReadPng(*png).rgba, rgba);
}

// The whole-buffer encoder against libpng's on the same rasters: both files
// hold the same pixels, opaque or not, on noise and on smooth rows where the
// filter choice varies from row to row.
TEST(PngEncodeTest, WholeBufferEncodeMatchesLibpng) {
  Noise noise(17);
  for (const bool opaque : {true, false}) {
    for (const bool smooth : {true, false}) {
      SCOPED_TRACE(::testing::Message()
                   << (opaque ? "opaque" : "translucent") << (smooth ? ", smooth" : ", noise"));
      const int w = 37, h = 23;
      std::vector<std::uint8_t> rgba;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          // The smooth alpha peaks at 4 * 36 + 22 = 166, so that translucent picture has no opaque
          // pixel at all.
          const int a = opaque ? 255 : (smooth ? 4 * x + y : noise.Next(256)) % 256;
          for (int c = 0; c < 3; ++c) {
            const int v = smooth ? (x * (c + 1) + y * 3) % 256 : noise.Next(256);
            // Keeps the colour within its alpha, as pre-multiplied data requires; for opaque
            // pixels it changes nothing.
            rgba.push_back(static_cast<std::uint8_t>(std::min(v, a)));
          }
          rgba.push_back(static_cast<std::uint8_t>(a));
        }
      }
      const Raster raster = MakeRaster(w, h, rgba);
      Result<std::string> fast = EncodePng(raster);
      Result<std::string> slow = EncodeWithLibpng(raster);
      ASSERT_TRUE(fast.ok()) << fast.error().message;
      ASSERT_TRUE(slow.ok()) << slow.error().message;
      ExpectOnlyCriticalChunks(*fast, opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA, w, h);
      // Decoded pixels are compared rather than file bytes, because two encoders may choose
      // different filters or compression and still both be right.
      EXPECT_EQ(testing::ReadPng(*fast).rgba, testing::ReadPng(*slow).rgba);
    }
  }
}

TEST(PngEncodeTest, RefusesAZeroSide) {
  for (const auto& [w, h] : {std::pair<std::int64_t, std::int64_t>{0, 0}, {0, 5}, {3, 0}}) {
    // Only the sides are set and no pixels are allocated, so the refusal has to come before any
    // pixel is read. The message must name the size, for example 0x5.
    Raster r;
    r.width = w;
    r.height = h;
    Result<std::string> png = EncodePng(r);
    ASSERT_FALSE(png.ok());
    EXPECT_EQ(png.error().message, "png: invalid format: invalid image size: " + std::to_string(w) +
                                       "x" + std::to_string(h));
  }
}

}  // namespace
}  // namespace qel::codec
