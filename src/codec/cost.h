#pragma once

// What the work on a picture holds in memory at its peak, in bytes, known
// from its header before a pixel is decoded, so that admission can weigh a
// picture by what it costs rather than by its pixels alone. Estimates that
// err on the high side: the rows the decoders hold, the rasters and the
// encoded result.

#include <cstdint>
#include <string_view>

#include "codec/jpeg_survey.h"

namespace qel::codec {

// 4 bytes a pixel (8-bit RGBA), as every raster holds them.
inline constexpr std::uint64_t kRasterBytesPerPixel = 4;

// A PNG of w x h: the inflated rows (at the bit depth and colour type of
// its header, all of them at once) beside the raster they become.
std::uint64_t PngDecodeBytes(std::string_view content, std::int64_t w, std::int64_t h);

// A JPEG of w x h, decoded in bands (no source raster): a progressive one
// holds every coefficient of the picture until its last scan; a sequential
// one a ring of coefficient rows and the bands being reconstructed.
std::uint64_t JpegDecodeBytes(const JpegSurvey& survey, std::int64_t w, std::int64_t h);

// Scaling w x h to width x height (either may stay): the intermediate raster
// of the horizontal pass (width x h), the target raster, its encoding (at
// most a raw raster's size), and the weight tables.
std::uint64_t ScaleBytes(std::int64_t w, std::int64_t h, std::int64_t width, std::int64_t height);

}  // namespace qel::codec
