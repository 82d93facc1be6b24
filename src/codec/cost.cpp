#include "codec/cost.h"

#include <algorithm>

#include "codec/resample.h"

namespace qel::codec {

namespace {

std::uint64_t Area(std::int64_t w, std::int64_t h) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(w, 0)) *
         static_cast<std::uint64_t>(std::max<std::int64_t>(h, 0));
}

// Bytes a pixel of a PNG's rows take, from its IHDR (bit depth and colour
// type); the widest layout, 16-bit RGBA, when the header cannot be read.
std::uint64_t PngBytesPerPixel(std::string_view content) {
  constexpr std::size_t kBitDepth = 24, kColourType = 25;
  if (content.size() <= kColourType) return 8;
  const unsigned depth = static_cast<unsigned char>(content[kBitDepth]);
  unsigned channels = 4;
  switch (static_cast<unsigned char>(content[kColourType])) {
    case 0:
      channels = 1;
      break;  // grey
    case 2:
      channels = 3;
      break;  // RGB
    case 3:
      channels = 1;
      break;  // palette
    case 4:
      channels = 2;
      break;  // grey and alpha
    case 6:
      channels = 4;
      break;  // RGBA
    default:
      return 8;
  }
  return std::max<std::uint64_t>(1, (std::uint64_t{channels} * std::max(depth, 8u) + 7) / 8);
}

}  // namespace

std::uint64_t PngDecodeBytes(std::string_view content, std::int64_t w, std::int64_t h) {
  // One filter byte a row beside the pixels.
  return Area(w, h) * (PngBytesPerPixel(content) + kRasterBytesPerPixel) +
         static_cast<std::uint64_t>(std::max<std::int64_t>(h, 0));
}

std::uint64_t JpegDecodeBytes(const JpegSurvey& survey, std::int64_t w, std::int64_t h) {
  // Two bytes a coefficient; a survey that found no frame is taken as 4:4:4.
  const std::uint64_t coefficients = survey.coefficients > 0 ? survey.coefficients : Area(w, h) * 3;
  const std::uint64_t coefficient_bytes = coefficients * 2;
  // The bands in reconstruction hold about one RGBA row in four of the
  // picture at once across the workers.
  const std::uint64_t band_bytes = Area(w, h);
  if (survey.progressive) return coefficient_bytes + band_bytes;
  return coefficient_bytes / 4 + band_bytes;
}

std::uint64_t ScaleBytes(std::int64_t w, std::int64_t h, std::int64_t width, std::int64_t height) {
  const std::uint64_t tables = (width != w ? ResampleTableBytes(w, width) : 0) +
                               (height != h ? ResampleTableBytes(h, height) : 0);
  return kRasterBytesPerPixel * (Area(width, h) + 2 * Area(width, height)) + tables;
}

}  // namespace qel::codec
