/*
 * Checks the file type lookup and, at greater length, how resizeImage turns encoded PNG or JPEG
 * bytes into a scaled picture of the same format or an error. Sources are built in memory, either
 * as real pictures or as headers with almost no pixel data, and the result is decoded again or
 * read back from its header fields. The caller gives just a height; the width is the source width
 * times that height over the source height, truncated. Where a limit is tested, the exact error
 * text shows which check refused the file, so rewording a message breaks these tests.
 */
#include "image.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "image/fixtures.h"
#include "support/wall_clock.h"

namespace qel {
namespace {

using testing::JpegPicture;
using testing::PngPicture;

// The lookup is case-sensitive and splits on the last dot of the whole path, directories included:
// "release.old/readme" yields "old/readme", which is in no table. Anything unmatched falls back to
// application/octet-stream.
TEST(ReadMimeTypeTest, LooksUpTheTextAfterTheLastDot) {
  const struct {
    const char* path;
    const char* mime_type;
    const char* want;
  } cases[] = {
      {"photos/cat.jpg", "", "image/jpg"},
      {"cat.jpeg", "", "image/jpeg"},
      {"a/b.png", "", "image/png"},
      {"data.json", "", "application/json"},
      {"index.html", "", "text/html"},
      {"feed.xml", "", "application/xml"},
      {"cat.JPG", "", "application/octet-stream"},
      {"cat.gif", "", "application/octet-stream"},
      {"archive.tar.gz", "", "application/octet-stream"},
      {"png", "", "image/png"},  // no dot: the whole path is the extension
      {"release.old/readme", "", "application/octet-stream"},
      {"dir.d/png", "", "application/octet-stream"},  // "d/png"
      {"trailing.", "", "application/octet-stream"},
      {"", "", "application/octet-stream"},
      {"cat.png", "image/webp", "image/webp"},  // a given type wins
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readMimeType(c.path, c.mime_type), c.want) << c.path;
  }
  // The cases above reach six extensions (jpg, jpeg, png, json, html, xml), so a new table entry
  // fails here until a case is added for it.
  EXPECT_EQ(mimeTypes.size(), 6u);
}

// ---- helpers ----

PngPicture GreyRgb(int w, int h, const std::vector<std::uint8_t>& values) {
  // `values` holds one grey level per pixel, row by row, w * h in all. Each goes in three times,
  // so {0, 255} becomes the samples 0, 0, 0, 255, 255, 255.
  PngPicture p;
  p.width = w;
  p.height = h;
  for (std::uint8_t v : values) p.samples.insert(p.samples.end(), {v, v, v});
  return p;
}

// A failure is recorded without ending the test, since gtest's ASSERT macros cannot be used in a
// function that returns a value. The caller gets an empty picture and should assert its size
// before reading pixels.
testing::DecodedPng ResizePng(const std::string& png, std::int64_t height) {
  Result<std::string> out = resizeImage(png, height);
  EXPECT_TRUE(out.ok()) << out.error().message;
  if (!out.ok()) return {};
  return testing::ReadPng(*out);
}

// The decoded raster has four bytes a pixel, so pixel x of row y starts at (y * width + x) * 4.
// The three colour bytes must agree, which also catches channels that were mixed up; alpha is not
// looked at.
std::vector<std::uint8_t> GreyRow(const testing::DecodedPng& d, int y) {
  std::vector<std::uint8_t> row;
  for (int x = 0; x < d.width; ++x) {
    const std::uint8_t* p = d.rgba.data() + (y * d.width + x) * 4;
    EXPECT_EQ(p[0], p[1]);
    EXPECT_EQ(p[0], p[2]);
    row.push_back(p[0]);
  }
  return row;
}

// `colour` must hold exactly `components` bytes, as it is appended once per pixel.
JpegPicture SolidJpeg(int w, int h, int components, int color_space,
                      std::vector<std::uint8_t> colour) {
  JpegPicture j;
  j.width = w;
  j.height = h;
  j.components = components;
  j.color_space = color_space;
  for (int i = 0; i < w * h; ++i) j.pixels.insert(j.pixels.end(), colour.begin(), colour.end());
  return j;
}

// Width, height and component count from the SOF0 segment.
struct Frame {
  // The fields start at -1 so that a frame that was never read cannot pass for the 0 x 0 frame one
  // of the tests expects.
  int width = -1;
  int height = -1;
  int components = -1;
};
// Also fails on any APPn segment met before the frame, which is how the tests see that no Exif
// data was carried over. A progressive file has no SOF0 marker, so finding one shows the output is
// baseline too.
Frame Sof0(const std::string& jpeg) {
  for (const auto& s : testing::JpegSegments(jpeg)) {
    EXPECT_FALSE(s.marker >= 0xE0 && s.marker <= 0xEF) << "APPn segment " << int(s.marker);
    if (s.marker != 0xC0) continue;
    // The cast keeps bytes of 0x80 and above from turning negative where char is signed. After the
    // precision byte come height, then width, both high byte first: a width of 655 is stored as 2,
    // 143, and 2 << 8 | 143 gives it back.
    const auto b = [&](int i) { return static_cast<std::uint8_t>(s.data[i]); };
    return Frame{b(3) << 8 | b(4), b(1) << 8 | b(2), b(5)};
  }
  ADD_FAILURE() << "no SOF0";
  return {};
}

// ---- resizing ----

TEST(ResizeImageTest, ScalesByTheGaussianFilter) {
  // 2 x 1 black and white to height 2: 4 x 2, both rows 0, 41, 214, 255.
  testing::DecodedPng up = ResizePng(testing::WritePng(GreyRgb(2, 1, {0, 255})), 2);
  // Width is 2 * 2 / 1 = 4. The size is asserted before the rows are read, because GreyRow trusts
  // the picture's own width when it indexes the raster.
  ASSERT_EQ(up.width, 4);
  ASSERT_EQ(up.height, 2);
  EXPECT_EQ(up.color_type, PNG_COLOR_TYPE_RGB);
  for (int y = 0; y < 2; ++y)
    EXPECT_EQ(GreyRow(up, y), (std::vector<std::uint8_t>{0, 41, 214, 255}));

  // 4 x 2 with rows 0, 0, 255, 255 to height 1: 2 x 1 reading 22, 233.
  testing::DecodedPng down =
      ResizePng(testing::WritePng(GreyRgb(4, 2, {0, 0, 255, 255, 0, 0, 255, 255})), 1);
  ASSERT_EQ(down.width, 2);
  ASSERT_EQ(down.height, 1);
  // The two values add up to 255, as 41 and 214 do above: the filter treats the black and the
  // white side alike.
  EXPECT_EQ(GreyRow(down, 0), (std::vector<std::uint8_t>{22, 233}));

  // The width is truncated: 1000 x 667 to height 100 is 149 wide.
  testing::DecodedPng wide = ResizePng(
      testing::WritePng(GreyRgb(1000, 667, std::vector<std::uint8_t>(1000 * 667, 7))), 100);
  // 1000 * 100 / 667 is 149.9, so rounding to nearest would give 150.
  EXPECT_EQ(wide.width, 149);
  EXPECT_EQ(wide.height, 100);
}

// Noise is used because a flat or smooth picture could pass through a filter nearly unchanged and
// hide it. At an unchanged height each sample must come back exactly, not just closely.
TEST(ResizeImageTest, OpaqueRgbAtItsOwnHeightKeepsEveryPixel) {
  testing::Noise noise(17);
  PngPicture p;
  p.width = 31;
  p.height = 17;
  for (int i = 0; i < 31 * 17 * 3; ++i) p.samples.push_back(noise.Next(256));
  const std::string png = testing::WritePng(p);
  testing::DecodedPng d = ResizePng(png, 17);
  ASSERT_EQ(d.width, 31);
  ASSERT_EQ(d.height, 17);
  for (int i = 0; i < 31 * 17; ++i) {
    for (int ch = 0; ch < 3; ++ch) ASSERT_EQ(d.rgba[4 * i + ch], p.samples[3 * i + ch]) << i;
  }
}

TEST(ResizeImageTest, PngComesBackAsEightBitTruecolourTypedByItsAlpha) {
  // Builds 6 x 4 pixels whose colour samples alternate between 0 and 1. For the palette type these
  // are indexes into its two entries. Where there is an alpha channel it comes last and is fully
  // opaque (255 at depth 8, 65535 at 16), except at pixel 5, which takes `alpha`.
  const auto picture = [](int type, int depth, std::uint16_t alpha, bool interlaced) {
    PngPicture p;
    p.width = 6;
    p.height = 4;
    p.color_type = type;
    p.bit_depth = depth;
    p.interlaced = interlaced;
    const int channels = testing::Channels(type);
    for (int i = 0; i < 24; ++i) {
      for (int ch = 0; ch < channels; ++ch) {
        const bool is_alpha = (type & PNG_COLOR_MASK_ALPHA) && ch == channels - 1;
        p.samples.push_back(is_alpha ? (i == 5 ? alpha : (1u << depth) - 1) : i % 2);
      }
    }
    if (type == PNG_COLOR_TYPE_PALETTE) p.palette = {10, 20, 30, 200, 100, 0};
    return p;
  };
  const struct {
    const char* name;
    PngPicture picture;
    int want_type;
  } cases[] = {
      {"rgba all opaque", picture(PNG_COLOR_TYPE_RGBA, 8, 255, false), PNG_COLOR_TYPE_RGB},
      {"rgba one 254", picture(PNG_COLOR_TYPE_RGBA, 8, 254, false), PNG_COLOR_TYPE_RGBA},
      {"grey alpha 16 one 0", picture(PNG_COLOR_TYPE_GRAY_ALPHA, 16, 0, false),
       PNG_COLOR_TYPE_RGBA},
      {"palette", picture(PNG_COLOR_TYPE_PALETTE, 2, 0, false), PNG_COLOR_TYPE_RGB},
      {"grey 16 interlaced", picture(PNG_COLOR_TYPE_GRAY, 16, 0, true), PNG_COLOR_TYPE_RGB},
  };
  for (const auto& c : cases) {
    // Height 4 keeps the size and 9 scales it (6 * 9 / 4 gives 13 wide), so the output type has to
    // be right with and without resampling. A single pixel at alpha 254 is enough to require RGBA.
    for (const std::int64_t height : {4, 9}) {
      testing::DecodedPng d = ResizePng(testing::WritePng(c.picture), height);
      EXPECT_EQ(d.color_type, c.want_type) << c.name << " to " << height;
      EXPECT_EQ(d.bit_depth, 8) << c.name;
      EXPECT_EQ(d.interlace, 0) << c.name;
    }
  }
}

TEST(ResizeImageTest, RefusesContentThatIsNeitherPngNorJpeg) {
  // The lengths are given because the GIF bytes contain zeros, at which a plain C string would
  // end. The last entries are a PNG signature cut to six of its eight bytes, an empty input and
  // the first byte of a JPEG marker, so the format check must cope with content shorter than what
  // it looks for.
  for (const std::string& content :
       {std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14), std::string("hello, world"),
        std::string(), std::string("\x89PNG\r\n", 6), std::string("\xff", 1)}) {
    Result<std::string> r = resizeImage(content, 10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "image: unknown format");
  }
}

// 1 * 10 / 1000 truncates to a width of 0. Both formats then report 0x0 rather than 0x10: an empty
// target loses its height as well.
TEST(ResizeImageTest, ZeroTargetWidthFailsAsPngAndGivesAHeaderOnlyJpeg) {
  Result<std::string> png =
      resizeImage(testing::WritePng(GreyRgb(1, 1000, std::vector<std::uint8_t>(1000, 90))), 10);
  ASSERT_FALSE(png.ok());
  EXPECT_EQ(png.error().message, "png: invalid format: invalid image size: 0x0");

  Result<std::string> jpeg =
      resizeImage(testing::WriteJpeg(SolidJpeg(1, 1000, 3, JCS_RGB, {90, 90, 90})), 10);
  ASSERT_TRUE(jpeg.ok()) << jpeg.error().message;
  const Frame frame = Sof0(*jpeg);
  EXPECT_EQ(frame.width, 0);
  EXPECT_EQ(frame.height, 0);
  EXPECT_EQ(frame.components, 3);
}

// A JPEG frame stores its height in 16 bits, so 65535 is the last that fits. From 1 x 100 both
// targets come out 655 wide, which leaves the height as the sole reason for the refusal.
TEST(ResizeImageTest, JpegTargetsUpTo65535LinesAreWritten) {
  const std::string source = testing::WriteJpeg(SolidJpeg(1, 100, 3, JCS_RGB, {1, 2, 3}));
  Result<std::string> too_tall = resizeImage(source, 65536);
  ASSERT_FALSE(too_tall.ok());
  EXPECT_EQ(too_tall.error().message, "jpeg: image is too large to encode");

  Result<std::string> tallest = resizeImage(source, 65535);
  ASSERT_TRUE(tallest.ok()) << tallest.error().message;
  const Frame frame = Sof0(*tallest);
  EXPECT_EQ(frame.width, 655);
  EXPECT_EQ(frame.height, 65535);
}

// The source height is kept, so every case must stay 24 x 16. Applying orientation 6 would turn
// the picture and swap the two sides.
TEST(ResizeImageTest, JpegOfAnyColourSpaceComesBackAsThreeComponentJpeg) {
  JpegPicture exif = SolidJpeg(24, 16, 3, JCS_RGB, {10, 200, 30});
  exif.exif = true;  // orientation 6: neither applied nor kept
  exif.progressive = true;
  const struct {
    const char* name;
    JpegPicture picture;
    std::vector<int> want_rgb;
  } cases[] = {
      {"grey", SolidJpeg(24, 16, 1, JCS_GRAYSCALE, {128}), {128, 128, 128}},
      // Adobe CMYK is stored inverted: 255 is no ink.
      {"cmyk", SolidJpeg(24, 16, 4, JCS_CMYK, {255, 128, 255, 200}), {200, 100, 200}},
      {"progressive rgb with exif", exif, {10, 200, 30}},
  };
  for (const auto& c : cases) {
    Result<std::string> out = resizeImage(testing::WriteJpeg(c.picture), 16);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message;
    const Frame frame = Sof0(*out);
    EXPECT_EQ(frame.components, 3) << c.name;
    EXPECT_EQ(frame.width, 24) << c.name;
    EXPECT_EQ(frame.height, 16) << c.name;
    const testing::DecodedJpeg d = testing::ReadJpeg(*out);
    ASSERT_EQ(d.rgb.size(), 24u * 16 * 3) << c.name;
    for (std::size_t i = 0; i < d.rgb.size(); ++i) {
      // JPEG is lossy and the picture has been encoded twice by now, hence the tolerance of 4
      // levels.
      ASSERT_NEAR(d.rgb[i], c.want_rgb[i % 3], 4) << c.name << " at " << i;
    }
  }
}

TEST(ResizeImageTest, DamagedJpegFailsWithTheDecodersMessage) {
  const std::string good = testing::WriteJpeg(SolidJpeg(64, 64, 3, JCS_RGB, {5, 6, 7}));
  // Every sample keeps the leading FF D8, so it passes the format check and the error has to come
  // from the JPEG code instead of reading "unknown format".
  for (const std::string& damaged : {good.substr(0, good.size() / 2), good.substr(0, 2),
                                     good.substr(0, 200), std::string("\xff\xd8garbage", 9)}) {
    Result<std::string> r = resizeImage(damaged, 10);
    ASSERT_FALSE(r.ok()) << damaged.size();
    EXPECT_EQ(r.error().message.rfind("jpeg: ", 0), 0u) << r.error().message;
    // The encoder's error starts with "jpeg: " as well; ruling it out shows that the failure arose
    // while decoding.
    EXPECT_NE(r.error().message, "jpeg: image is too large to encode");
  }

  JpegPicture arithmetic = SolidJpeg(16, 16, 3, JCS_RGB, {5, 6, 7});
  arithmetic.arithmetic = true;
  Result<std::string> r = resizeImage(testing::WriteJpeg(arithmetic), 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "jpeg: unsupported JPEG feature: arithmetic coding");
}

// A real JPEG whose frame claims other dimensions.
std::string WithFrameSize(std::string jpeg, std::uint16_t width, std::uint16_t height) {
  // Works on baseline files, whose frame marker is FF C0. Marker, segment length and precision
  // take five bytes, so the height starts at +5 and the width at +7, high byte first: 60000 is
  // written as EA 60. The scan data stays as it was for the real size.
  const std::size_t sof = jpeg.find("\xff\xc0");
  EXPECT_NE(sof, std::string::npos);
  jpeg[sof + 5] = static_cast<char>(height >> 8);
  jpeg[sof + 6] = static_cast<char>(height);
  jpeg[sof + 7] = static_cast<char>(width >> 8);
  jpeg[sof + 8] = static_cast<char>(width);
  return jpeg;
}

// IHDR and the start of a pixel stream that a full decode would find cut short.
std::string HeaderOnlyPng(std::uint32_t width, std::uint32_t height) {
  // A size error for such a file therefore proves that the check ran on the header, ahead of the
  // pixels.
  return testing::AssemblePng({{"IHDR", testing::Ihdr(width, height, 8, PNG_COLOR_TYPE_RGB)},
                               {"IDAT", std::string("\x78\x9c", 2)},
                               {"IEND", ""}});
}

// The target width is a quotient by the source height, so a height of zero has to be turned away
// before that division. The wording of the error is left open here.
TEST(ResizeImageTest, SourceOfHeightZeroIsAnError) {
  Result<std::string> png = resizeImage(HeaderOnlyPng(10, 0), 5);
  ASSERT_FALSE(png.ok());
  EXPECT_FALSE(png.error().message.empty());

  const std::string jpeg = testing::WriteJpeg(SolidJpeg(8, 8, 3, JCS_RGB, {1, 1, 1}));
  Result<std::string> flat = resizeImage(WithFrameSize(jpeg, 8, 0), 5);
  ASSERT_FALSE(flat.ok());
  EXPECT_FALSE(flat.error().message.empty());
}

TEST(ResizeImageTest, RefusesOversizedRastersBeforeDecodingPixels) {
  // Headers alone: a decoder that allocated first would need 40 GB, or fail on the
  // missing pixel data instead.
  Result<std::string> huge_png = resizeImage(HeaderOnlyPng(100000, 100000), 10);
  ASSERT_FALSE(huge_png.ok());
  EXPECT_EQ(huge_png.error().message,
            "image: source of 100000x100000 pixels exceeds the limit of 50000000 pixels");

  const std::string jpeg = testing::WriteJpeg(SolidJpeg(8, 8, 3, JCS_RGB, {1, 1, 1}));
  Result<std::string> huge_jpeg = resizeImage(WithFrameSize(jpeg, 60000, 60000), 10);
  ASSERT_FALSE(huge_jpeg.ok());
  EXPECT_EQ(huge_jpeg.error().message,
            "image: source of 60000x60000 pixels exceeds the limit of 50000000 pixels");

  // The 10 x 10 source is well inside this limit; the 1000 x 1000 target has a million pixels and
  // is not. Source and target are each held to the limit, with separate messages.
  const ResizeOptions small{.max_pixels = 10000};
  Result<std::string> target = resizeImage(HeaderOnlyPng(10, 10), 1000, small);
  ASSERT_FALSE(target.ok());
  EXPECT_EQ(target.error().message,
            "image: target of 1000x1000 pixels exceeds the limit of 10000 pixels");

  // 0x7fffffff * 2^40 is close to 2^71, beyond 64 bits. The message names the height alone, since
  // there is no width to report.
  const ResizeOptions unlimited{.max_pixels = std::numeric_limits<std::int64_t>::max()};
  Result<std::string> overflow =
      resizeImage(HeaderOnlyPng(0x7fffffff, 1), std::int64_t{1} << 40, unlimited);
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error().message, "image: target width for height 1099511627776 overflows");

  // Exactly at the limit is accepted, on both sides.
  Result<std::string> edge = resizeImage(
      testing::WritePng(GreyRgb(100, 100, std::vector<std::uint8_t>(10000, 3))), 100, small);
  EXPECT_TRUE(edge.ok()) << edge.error().message;
}

// A `width` x 1 opaque black PNG: tiny on disk however wide it is.
std::string LongThinPng(std::uint32_t width) {
  const std::string raw(1 + 3 * static_cast<std::size_t>(width), '\0');  // filter 0, then RGB
  // compressBound gives the worst case for the buffer; compress2 then sets `size` to the bytes
  // really written, and the string is cut to that so no padding ends up in the IDAT chunk.
  uLongf size = compressBound(raw.size());
  std::string z(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(z.data()), &size,
                      reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9),
            Z_OK);
  z.resize(size);
  return testing::AssemblePng(
      {{"IHDR", testing::Ihdr(width, 1, 8, PNG_COLOR_TYPE_RGB)}, {"IDAT", z}, {"IEND", ""}});
}

// Takes the width from the first four bytes of the first chunk, IHDR, without decoding a raster
// that may be millions of pixels wide. 1,200,000 is stored as 0, 18, 79, 128. Returns 0, after a
// recorded failure or a mismatch in the caller, if the chunk is absent or too short.
std::uint32_t PngWidth(const std::string& png) {
  const std::vector<testing::PngChunk> chunks = testing::PngChunks(png);
  EXPECT_FALSE(chunks.empty());
  if (chunks.empty() || chunks[0].data.size() < 4) return 0;
  const auto* d = reinterpret_cast<const unsigned char*>(chunks[0].data.data());
  return std::uint32_t{d[0]} << 24 | std::uint32_t{d[1]} << 16 | std::uint32_t{d[2]} << 8 | d[3];
}

// The peak resident size since the last ResetPeakResident, in KiB.
void ResetPeakResident() {
  // On Linux this lowers the recorded peak to the current resident size, not to zero, so a test
  // needs a reading right after it to measure growth from.
  std::ofstream("/proc/self/clear_refs") << "5";
}
long PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST(ResizeImageTest, EveryWidthTheDecoderTakesIsEncodedAgain) {
  // Wider than libpng's default million-pixel side; kept as is, then scaled.
  for (std::int64_t height : {1, 2}) {
    SCOPED_TRACE(height);
    Result<std::string> png = resizeImage(LongThinPng(1'200'000), height);
    ASSERT_TRUE(png.ok()) << png.error().message;
    EXPECT_EQ(PngWidth(*png), 1'200'000u * height);
  }
}

TEST(ResizeImageTest, ResamplingTablesCountAgainstThePixelLimit) {
  // 12.5M x 1 scaled to height 2 is 25M x 2, within the 50M-pixel limit, but
  // the horizontal pass's tables would take over a gigabyte.
  const std::string png = LongThinPng(12'500'000);
  ASSERT_LT(png.size(), 64u * 1024);
  // Building the PNG held a raw row of 37.5 MB. Unless the peak is reset after that, it would
  // raise the starting value and hide part of what resizeImage itself uses.
  ResetPeakResident();
  const long before = PeakResidentKiB();
  Result<std::string> refused = resizeImage(png, 2);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "image: scaling 12500000x1 to 25000000x2 needs resampling tables beyond the limit "
            "of 50000000 pixels");
  EXPECT_LT(PeakResidentKiB() - before, 200 * 1024);  // refused before the tables were built

  // Within the bound the same shape scales as asked.
  Result<std::string> small = resizeImage(LongThinPng(100'000), 2);
  ASSERT_TRUE(small.ok()) << small.error().message;
  EXPECT_EQ(PngWidth(*small), 200'000u);
}

TEST(ResizeImageTest, HugePixelLimitsAreCapped) {
  const ResizeOptions huge{.max_pixels = std::numeric_limits<std::int64_t>::max()};
  // About 8.6 billion pixels would pass the limit asked for, so the refusal must come from the
  // built-in ceiling, and the message quotes that ceiling rather than the caller's number.
  Result<std::string> refused = resizeImage(HeaderOnlyPng(0x7fffffff, 4), 1, huge);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "image: source of 2147483647x4 pixels exceeds the limit of " +
                                         std::to_string(kMaxImagePixelsCeiling) + " pixels");
}

// Each scan of a progressive JPEG is a pass over the whole picture: past the
// limit a file is refused by its markers, before any scan is decoded, so
// that even a file of many thousands of scans costs next to nothing.
TEST(ResizeImageTest, ProgressiveJpegsOfTooManyScansAreRefusedBeforeDecoding) {
  JpegPicture photo = SolidJpeg(48, 32, 3, JCS_RGB, {10, 120, 240});
  const std::string baseline = testing::WriteJpeg(photo);  // one scan
  photo.progressive = true;
  const std::string progressive = testing::WriteJpeg(photo);  // ten scans
  struct Case {
    const char* name;
    std::string jpeg;
    std::int64_t max_scans;
    const char* error;  // nullptr: scaled
  };
  // The limit is inclusive: 100 scans pass at 100 and 101 do not, just as 10 pass at 10 but not at
  // 9. The baseline file passes even at 0, because the limit applies to progressive files alone.
  const Case cases[] = {
      {"at the default limit", testing::ScanBombJpeg(64, 100), 100, nullptr},
      {"one past it", testing::ScanBombJpeg(64, 101), 100,
       "image: progressive JPEG of 101 scans exceeds the limit of 100 scans"},
      {"thousands", testing::ScanBombJpeg(2048, 20000), 100,
       "image: progressive JPEG of 20000 scans exceeds the limit of 100 scans"},
      {"ordinary progressive at a limit of 10", progressive, 10, nullptr},
      {"ordinary progressive at a limit of 9", progressive, 9,
       "image: progressive JPEG of 10 scans exceeds the limit of 9 scans"},
      {"baseline: not progressive", baseline, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResizeOptions options;
    options.max_jpeg_scans = c.max_scans;
    // The clock starts once all the files are built, so the bound below covers the call to
    // resizeImage and not the making of 20,000 scans.
    const auto began = std::chrono::steady_clock::now();
    Result<std::string> r = resizeImage(c.jpeg, 16, options);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
      // Decoding 20,000 passes over 2048x2048 would take minutes.
      EXPECT_LT(std::chrono::steady_clock::now() - began,
                qel::testing::WallClockBound(std::chrono::seconds(1)));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(testing::ReadJpeg(*r).height, 16);
    }
  }
}

}  // namespace
}  // namespace qel
