/*
 * Checks the image resampler against a slow filter that works out each weight afresh, comparing
 * bytes exactly with no tolerance. Seeded noise goes through a horizontal reference pass and then
 * a vertical one, and the resampler must give the same bytes for several thread counts and both
 * kernel choices. A separate test pins how lines are divided into bands, in content and in order.
 */
#include "codec/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <tuple>
#include <vector>

#include "image/fixtures.h"

namespace qel::codec {
namespace {

// The filter written out plainly, window by window, with nothing precomputed.
double ReferenceWeight(double t) {
  t = std::abs(t);
  if (t >= 1) return 0;
  // Taking off 0.5^4 and dividing by what remains makes the weight 1 at t = 0 and 0 at t = 1, so
  // the window ends without a step. At t = 0.5 it is (0.5 - 0.0625) / 0.9375, about 0.467.
  return (std::pow(0.5, (2 * t) * (2 * t)) - std::pow(0.5, 4.0)) / (1 - std::pow(0.5, 4.0));
}

// One pass over `lines` lines of `n` samples (4 channels each), `step` bytes between
// samples and `line_step` bytes between lines.
std::vector<std::uint8_t> ReferencePass(const std::vector<std::uint8_t>& src, std::int64_t n,
                                        std::int64_t m, std::int64_t lines, bool horizontal) {
  std::vector<std::uint8_t> dst(static_cast<std::size_t>(m * lines * 4));
  const double ratio = double(n) / double(m);
  const double scale = std::max(ratio, 1.0);
  const double radius = std::ceil(scale * 1.0);
  for (std::int64_t line = 0; line < lines; ++line) {
    for (std::int64_t x = 0; x < m; ++x) {
      // Maps the centre of output sample x to a source position. For 7 samples enlarged to 19, x =
      // 0 gives c = -0.316, and both window ends come out as 0, so sample 0 alone decides the
      // result.
      const double c = (x + 0.5) * ratio - 0.5;
      std::int64_t first = static_cast<std::int64_t>(c - radius + 0.5);
      std::int64_t last = static_cast<std::int64_t>(c + radius);
      if (first < 0) first = 0;
      if (last >= n) last = n - 1;
      double wsum = 0, sum[4] = {0, 0, 0, 0};
      for (std::int64_t i = first; i <= last; ++i) {
        const double w = ReferenceWeight((i - c) / scale);
        wsum += w;
        const std::size_t at = horizontal ? (line * n + i) * 4 : (i * lines + line) * 4;
        for (int ch = 0; ch < 4; ++ch) sum[ch] += w * src[at + ch];
      }
      const std::size_t out = horizontal ? (line * m + x) * 4 : (x * lines + line) * 4;
      for (int ch = 0; ch < 4; ++ch) {
        // Dividing by the weights really used keeps the brightness where the window is cut off at
        // an edge. The added half turns the cast's truncation into rounding.
        double v = sum[ch] / wsum + 0.5;
        v = v > 255 ? 255 : v < 0 ? 0 : v;
        dst[out + ch] = static_cast<std::uint8_t>(v);
      }
    }
  }
  return dst;
}

Raster NoiseRaster(std::int64_t w, std::int64_t h, std::uint32_t seed) {
  Raster r = Raster::Allocate(w, h);
  testing::Noise noise(seed);
  for (std::int64_t i = 0; i < w * h * 4; ++i)
    r.pixels[i] = static_cast<std::uint8_t>(noise.Next(256));
  return r;
}

std::vector<std::uint8_t> Bytes(const Raster& r) {
  return {r.pixels.get(), r.pixels.get() + r.width * r.height * 4};
}

class ResampleTest : public ::testing::TestWithParam<
                         std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>> {};

// Enlarging, reducing, mixed, a single line or column, and odd sizes that get split
// into bands for most thread counts.
TEST_P(ResampleTest, MatchesThePlainTwoPassFilterForAnyThreadCount) {
  const auto [w, h, tw, th] = GetParam();
  const std::vector<std::uint8_t> src = Bytes(NoiseRaster(w, h, w * 31 + h));
  const std::vector<std::uint8_t> mid = ReferencePass(src, w, tw, h, true);
  // This pass reads bytes already rounded by the first, so swapping the passes could change the
  // expected result.
  const std::vector<std::uint8_t> want = ReferencePass(mid, h, th, tw, false);
  for (const bool wide : {true, false}) {
    UseWideKernelsForTesting(wide);
    for (const int threads : {1, 3, 7, 16}) {
      // The same seed rebuilds the same source pixels for each run.
      Raster out = ResampleGaussian(NoiseRaster(w, h, w * 31 + h), tw, th, threads);
      ASSERT_EQ(out.width, tw);
      ASSERT_EQ(out.height, th);
      ASSERT_EQ(Bytes(out), want) << "threads " << threads << (wide ? "" : ", portable");
    }
  }
  UseWideKernelsForTesting(true);
}

// Each tuple is width, height, target width, target height. In the last one the width stays 64, so
// the horizontal pass gives neighbours weight 0 and copies.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ResampleTest,
    ::testing::Values(std::make_tuple(101, 157, 61, 93), std::make_tuple(7, 5, 19, 13),
                      std::make_tuple(250, 190, 13, 10), std::make_tuple(40, 160, 90, 17),
                      std::make_tuple(1, 100, 3, 300), std::make_tuple(333, 1, 17, 1),
                      std::make_tuple(64, 64, 64, 101)));

TEST(ResampleTest, EqualSizeIsAnExactCopy) {
  Raster out = ResampleGaussian(NoiseRaster(37, 23, 4), 37, 23, 4);
  EXPECT_EQ(Bytes(out), Bytes(NoiseRaster(37, 23, 4)));
}

TEST(SplitIntoBandsTest, CutsEqualBandsFromTheEndOnlyWhenBandsExceedThreads) {
  using Bands = std::vector<Band>;
  // 8 processors: 72 lines give 8 bands of 9, 64 lines (band 8, not above 8) one.
  Bands of72;
  // Bands are compared in order, so {63, 72} must come first and {0, 9} last.
  for (std::int64_t end = 72; end > 0; end -= 9) of72.push_back({end - 9, end});
  EXPECT_EQ(SplitIntoBands(72, 8), of72);
  EXPECT_EQ(SplitIntoBands(64, 8), (Bands{{0, 64}}));
  EXPECT_EQ(SplitIntoBands(1000, 1), (Bands{{0, 1000}}));
  // No lines still give one empty band, not an empty list.
  EXPECT_EQ(SplitIntoBands(0, 4), (Bands{{0, 0}}));
  // 100 lines on 7: band 14, seven full bands from the end and a short one at 0.
  EXPECT_EQ(SplitIntoBands(100, 7),
            (Bands{{86, 100}, {72, 86}, {58, 72}, {44, 58}, {30, 44}, {16, 30}, {2, 16}, {0, 2}}));
}

}  // namespace
}  // namespace qel::codec
