// The share of the pixel budget a picture takes: the bytes its work holds,
// read from its header before anything is decoded.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "image.h"
#include "image/fixtures.h"
#include "work/pixel_budget.h"

namespace qel {
namespace {

using testing::JpegPicture;
using testing::PngPicture;

// The share resizeImage asks for `content` scaled to `height`, found by
// bisection: with all but `room` of a huge budget held, a larger share
// waits (and gives up at once), one that fits goes ahead.
std::int64_t ShareOf(const std::string& content, std::int64_t height) {
  constexpr std::int64_t kCapacity = std::int64_t{1} << 40;
  std::int64_t fits = kCapacity, waits = -1;  // share <= fits, share > waits
  while (fits - waits > 1) {
    const std::int64_t room = waits + (fits - waits) / 2;
    work::PixelBudget budget(kCapacity, std::chrono::milliseconds(1));
    auto held = budget.Acquire(kCapacity - room);
    EXPECT_TRUE(held.ok());
    bool waited = false;
    ResizeOptions options;
    options.budget = &budget;
    options.abandoned = [&] { return waited = true; };
    (void)resizeImage(content, height, options);
    (waited ? waits : fits) = room;
  }
  return fits;
}

PngPicture Png(int width, int height, int bit_depth, int color_type) {
  PngPicture p;
  p.width = width;
  p.height = height;
  p.bit_depth = bit_depth;
  p.color_type = color_type;
  const int channels = testing::Channels(color_type);
  for (int i = 0; i < width * height * channels; ++i)
    p.samples.push_back(
        static_cast<std::uint16_t>((static_cast<unsigned>(i) * 7919u) % (1u << bit_depth)));
  return p;
}

JpegPicture Jpeg(int width, int height, bool progressive) {
  JpegPicture j;
  j.width = width;
  j.height = height;
  j.progressive = progressive;
  for (int i = 0; i < width * height * 3; ++i)
    j.pixels.push_back(static_cast<std::uint8_t>(static_cast<unsigned>(i) * 31u));
  return j;
}

TEST(ImageCostTest, SharesAreTheBytesTheWorkHoldsFromTheHeader) {
  constexpr std::int64_t kW = 300, kH = 200, kTargetH = 100, kTargetW = 150;
  const std::int64_t rgba8 = ShareOf(testing::WritePng(Png(kW, kH, 8, 6)), kTargetH);
  const std::int64_t rgba16 = ShareOf(testing::WritePng(Png(kW, kH, 16, 6)), kTargetH);
  const std::int64_t grey8 = ShareOf(testing::WritePng(Png(kW, kH, 8, 0)), kTargetH);
  // At least what a PNG's decode really holds at once: its inflated rows
  // beside its raster, then the intermediate and target rasters.
  EXPECT_GE(rgba8, (4 + 4) * kW * kH + 4 * kTargetW * kTargetH);
  EXPECT_GE(rgba16, (8 + 4) * kW * kH + 4 * kTargetW * kTargetH);
  EXPECT_GT(rgba16, rgba8);
  EXPECT_GT(rgba8, grey8);
  // Bytes, not pixels: even grey takes more than one unit a pixel.
  EXPECT_GE(grey8, 5 * kW * kH);

  // The header alone decides: a file whose pixel data is garbage asks for
  // the same share before it fails.
  std::string damaged = testing::WritePng(Png(kW, kH, 8, 6));
  for (std::size_t i = 60; i + 20 < damaged.size(); i += 3) damaged[i] = '\x5a';
  EXPECT_EQ(ShareOf(damaged, kTargetH), rgba8);

  // Four times the source area, about four times the decode.
  const std::int64_t bigger = ShareOf(testing::WritePng(Png(2 * kW, 2 * kH, 8, 6)), kTargetH);
  EXPECT_GT(bigger, 3 * (rgba8 - 4 * 3 * kTargetW * kTargetH));

  // A progressive JPEG holds all its coefficients until its last scan; a
  // sequential one only bands of them, and never its whole source raster.
  const std::int64_t sequential = ShareOf(testing::WriteJpeg(Jpeg(kW, kH, false)), kTargetH);
  const std::int64_t progressive = ShareOf(testing::WriteJpeg(Jpeg(kW, kH, true)), kTargetH);
  EXPECT_GT(progressive, sequential);
  EXPECT_GE(sequential, 4 * kTargetW * kH);  // the intermediate raster, at least
  EXPECT_LT(sequential, rgba8);
}

}  // namespace
}  // namespace qel
