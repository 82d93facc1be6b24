// Damaged and truncated images must come back as errors (or, when the damage
// happens to keep the file decodable, as an image) — never crash or leak.
// Most useful in the sanitizer builds, which run this test too.

#include <gtest/gtest.h>

#include <random>

#include "image.h"
#include "image/fixtures.h"

namespace qel {
namespace {

using namespace qel::testing;

TEST(DamagedInputTest, MutatedFilesNeverCrashTheCodecs) {
  Noise noise(3);
  PngPicture rgba;
  rgba.width = 37;
  rgba.height = 23;
  rgba.color_type = PNG_COLOR_TYPE_RGBA;
  for (int i = 0; i < 37 * 23 * 4; ++i) rgba.samples.push_back(noise.Next(256));
  PngPicture deep = rgba;
  deep.interlaced = true;
  deep.bit_depth = 16;
  for (auto& v : deep.samples) v = static_cast<std::uint16_t>(noise.Next(65536));
  JpegPicture photo;
  photo.width = 41;
  photo.height = 19;
  for (int i = 0; i < 41 * 19 * 3; ++i) photo.pixels.push_back(noise.Next(256));
  JpegPicture progressive = photo;
  progressive.progressive = true;
  const std::string seeds[] = {WritePng(rgba), WritePng(deep), WriteJpeg(photo),
                               WriteJpeg(progressive)};

  std::mt19937 rng(1);
  int decoded = 0, refused = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string bytes = seeds[round % 4];
    for (int edits = 1 + rng() % 8; edits > 0; --edits) {
      size_t at = rng() % bytes.size();
      switch (rng() % 3) {
        case 0:
          bytes[at] = static_cast<char>(rng());
          break;
        case 1:
          bytes.resize(std::max<size_t>(at, 2));
          break;
        default:
          bytes.insert(at, 1, static_cast<char>(rng()));
      }
    }
    auto result = resizeImage(bytes, 1 + rng() % 40, ResizeOptions{1000000, 2});
    if (result) {
      ++decoded;
      EXPECT_FALSE(result->empty());
    } else {
      ++refused;
      EXPECT_FALSE(result.error().message.empty());
    }
  }
  // Both outcomes occur: the damage is neither always fatal nor always harmless.
  EXPECT_GT(decoded, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace qel
