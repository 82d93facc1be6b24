// The banded JPEG decoder against libjpeg-turbo's own decode of the same files.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/jpeg_banded.h"
#include "codec/jpeg_decoder.h"
#include "codec/jpeg_survey.h"
#include "image/fixtures.h"
#include "work/pool.h"

namespace qel::codec {
namespace {

using testing::JpegPicture;
using work::Pool;

// Smooth gradients with noise and a hard edge: clamped, flat and busy blocks.
JpegPicture Photo(int w, int h, int components, std::uint32_t seed) {
  JpegPicture p;
  p.width = w;
  p.height = h;
  p.components = components;
  p.color_space = components == 3 ? 2 /* JCS_RGB */ : 1 /* JCS_GRAYSCALE */;
  testing::Noise noise(seed);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < components; ++c) {
        int v = (x * 255 / std::max(w - 1, 1) + y * (c + 1) * 97 / std::max(h, 1)) % 256;
        v += static_cast<int>(noise.Next(60)) - 30;
        if ((x / 7 + y / 5) % 4 == 0) v = c == 1 ? 255 : 0;
        p.pixels.push_back(static_cast<std::uint8_t>(std::clamp(v, 0, 255)));
      }
    }
  }
  return p;
}

// The decoded picture, and whether any of its rows reached the sink from a
// thread other than the caller's.
struct Decoded {
  Raster raster;
  bool rows_from_other_threads = false;
};

Decoded Decode(const std::string& jpeg, Pool& pool, JpegDecodeOptions options = {}) {
  Decoded out;
  std::mutex mutex;
  const std::thread::id caller = std::this_thread::get_id();
  Status s = DecodeJpegInBands(
      jpeg,
      [&](std::int64_t w, std::int64_t h) {
        out.raster = Raster::Allocate(w, h);
        return Status::Ok();
      },
      pool,
      [&](std::int64_t first, std::int64_t count, const std::uint8_t* rgba, std::size_t stride) {
        for (std::int64_t y = 0; y < count; ++y) {
          std::memcpy(out.raster.row(first + y), rgba + y * stride, out.raster.stride());
        }
        std::lock_guard lock(mutex);
        if (std::this_thread::get_id() != caller) out.rows_from_other_threads = true;
      },
      options);
  EXPECT_TRUE(s.ok()) << s.error().message;
  return out;
}

TEST(JpegDecodeTest, BandsMatchTheLibrarysOwnDecodeWithinOne) {
  Pool pool(work::PoolOptions{"cpu", 3});
  struct Case {
    int w, h, components, luma_h, luma_v;
    bool progressive;
  };
  const Case cases[] = {
      {333, 251, 3, 2, 2, false},
      {333, 251, 3, 2, 1, false},
      {333, 251, 3, 1, 1, false},
      {640, 480, 3, 2, 2, true},
      {257, 300, 1, 1, 1, false},
      {257, 300, 1, 1, 1, true},
      {17, 9, 3, 2, 2, false},
      {6, 5, 3, 2, 2, false},
      {1000, 7, 3, 2, 1, false},
      {3, 700, 3, 1, 1, true},
      {1, 1, 3, 2, 2, false},
      {2, 40, 3, 2, 2, false},
      // Large enough that rows of coefficients are released as bands finish.
      {2000, 1500, 3, 2, 2, false},
  };
  for (const Case& c : cases) {
    JpegPicture picture = Photo(c.w, c.h, c.components, c.w * 131 + c.h);
    picture.luma_h = c.luma_h;
    picture.luma_v = c.luma_v;
    picture.progressive = c.progressive;
    const std::string jpeg = testing::WriteJpeg(picture);
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " components " +
                 std::to_string(c.components) + " luma " + std::to_string(c.luma_h) + "x" +
                 std::to_string(c.luma_v) + (c.progressive ? " progressive" : ""));
    const testing::DecodedJpeg want = testing::ReadJpeg(jpeg);
    ASSERT_EQ(want.width, c.w);
    const Decoded banded = Decode(jpeg, pool);
    const Raster& got = banded.raster;
    ASSERT_EQ(got.width, c.w);
    ASSERT_EQ(got.height, c.h);
    int worst = 0;
    for (std::int64_t i = 0; i < std::int64_t{c.w} * c.h; ++i) {
      for (int ch = 0; ch < 3; ++ch) {
        worst = std::max(worst, std::abs(int{got.pixels[4 * i + ch]} - int{want.rgb[3 * i + ch]}));
      }
      ASSERT_EQ(got.pixels[4 * i + 3], 255);
    }
    EXPECT_LE(worst, 1);

    // With the banded decode off, the same interface gives the library's
    // own pixels, decoded on the calling thread alone.
    const Decoded plain = Decode(jpeg, pool, {.banded = false});
    const Raster& library = plain.raster;
    ASSERT_EQ(library.width, c.w);
    ASSERT_EQ(library.height, c.h);
    EXPECT_FALSE(plain.rows_from_other_threads);
    int differ = 0;
    for (std::int64_t i = 0; i < std::int64_t{c.w} * c.h; ++i) {
      for (int ch = 0; ch < 3; ++ch) {
        differ += library.pixels[4 * i + ch] != want.rgb[3 * i + ch];
      }
    }
    EXPECT_EQ(differ, 0);
    worst = 0;
    for (std::int64_t i = 0; i < std::int64_t{c.w} * c.h * 4; ++i) {
      worst = std::max(worst, std::abs(int{got.pixels[i]} - int{library.pixels[i]}));
    }
    EXPECT_LE(worst, 1);
    // A picture of many bands has some of them reconstructed on the pool.
    if (c.w * c.h >= 1'000'000) {
      EXPECT_TRUE(banded.rows_from_other_threads);
    }
  }
}

// The banded decode swaps hooks inside libjpeg-turbo: it runs only with the
// library versions it was written for, and only once its pixels have matched
// the library's on a picture made at start-up. With this build's library
// both hold, so the cases above did run in bands.
TEST(JpegDecodeTest, TheBandedDecodeRunsOnlyWithALibraryItWasProvenAgainst) {
  Pool pool(work::PoolOptions{"cpu", 3});
  const Status& fits = CheckBandedJpegDecode(pool);
  EXPECT_TRUE(fits.ok()) << fits.error().message << " (" << CompiledJpegLibrary() << ")";
  struct Case {
    int jpeg_lib_version;
    long turbo_version_number;
    bool known;
  };
  const Case cases[] = {
      {62, 2001005, true},   // Debian 12 and 13
      {62, 2001091, true},   // a later 2.1 release
      {62, 2000008, false},  // 2.0
      {62, 3000001, false},  // 3.0, not yet proven
      {80, 2001005, false},  // the same release built with the libjpeg 8 interface
      {62, 0, false},        // IJG's libjpeg
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsKnownJpegLibrary(c.jpeg_lib_version, c.turbo_version_number), c.known)
        << c.jpeg_lib_version << " " << c.turbo_version_number;
  }
}

TEST(JpegDecodeTest, DamagedFilesFailAndHandEveryRowAtMostOnce) {
  Pool pool(work::PoolOptions{"cpu", 3});
  JpegPicture picture = Photo(400, 300, 3, 5);
  const std::string jpeg = testing::WriteJpeg(picture);
  for (const std::size_t keep : {jpeg.size() / 3, jpeg.size() - 10}) {
    SCOPED_TRACE(keep);
    std::vector<int> seen(300);
    std::mutex mutex;
    Status s = DecodeJpegInBands(
        jpeg.substr(0, keep), [](std::int64_t, std::int64_t) { return Status::Ok(); }, pool,
        [&](std::int64_t first, std::int64_t count, const std::uint8_t*, std::size_t) {
          std::lock_guard lock(mutex);
          for (std::int64_t y = first; y < first + count; ++y) ++seen[y];
        });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message.rfind("jpeg: ", 0), 0u) << s.error().message;
    for (int n : seen) EXPECT_LE(n, 1);
  }
}

// What the markers say, against what libjpeg wrote: its simple progression
// writes 10 scans for colour and 6 for grey, each passing over the blocks
// of the components it covers.
TEST(SurveyJpegTest, CountsScansAndTheCoefficientsTheyVisit) {
  auto picture = [](int w, int h, int components, bool progressive, int luma) {
    JpegPicture p = Photo(w, h, components, 3);
    p.progressive = progressive;
    p.luma_h = p.luma_v = luma;
    return testing::WriteJpeg(p);
  };
  const std::string progressive = picture(64, 48, 3, true, 2);
  struct Case {
    const char* name;
    std::string jpeg;
    bool progressive;
    std::int64_t scans;
    std::uint64_t blocks;          // of all components
    std::uint64_t blocks_visited;  // summed over the scans
  };
  const Case cases[] = {
      // 64x48 at 4:2:0: 8x6 luma blocks, 4x3 for each chroma component.
      {"baseline 4:2:0", picture(64, 48, 3, false, 2), false, 1, 72, 72},
      {"baseline 4:4:4", picture(64, 48, 3, false, 1), false, 1, 144, 144},
      {"baseline grey, partial blocks", picture(20, 10, 1, false, 1), false, 1, 6, 6},
      // DC of all three twice, luma AC four times, each chroma AC twice.
      {"progressive 4:2:0", progressive, true, 10, 72, 2 * 72 + 4 * 48 + 4 * 12},
      {"progressive grey", picture(20, 10, 1, true, 1), true, 6, 6, 36},
      {"scan bomb", testing::ScanBombJpeg(64, 150), true, 150, 64, 150 * 64},
      {"cut in the middle of a scan", progressive.substr(0, progressive.size() / 2), true, -1, 72,
       0},
      {"no frame", std::string("\xff\xd8garbage\xff\xda\x00\x02", 13), false, 1, 0, 0},
      {"empty", "", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JpegSurvey survey = SurveyJpeg(c.jpeg);
    EXPECT_EQ(survey.progressive, c.progressive);
    if (c.scans >= 0) {
      EXPECT_EQ(survey.scans, c.scans);
      EXPECT_EQ(survey.coefficients_visited, c.blocks_visited * 64);
    } else {  // as many as the file still holds, never more
      EXPECT_EQ(survey.scans, testing::CountScans(c.jpeg));
      EXPECT_LT(survey.coefficients_visited, (2 * 72 + 4 * 48 + 4 * 12) * 64u);
    }
    EXPECT_EQ(survey.coefficients, c.blocks * 64);
  }
}

}  // namespace
}  // namespace qel::codec
