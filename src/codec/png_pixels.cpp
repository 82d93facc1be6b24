/*
 * Converts pixels between the layouts a PNG row can have and the premultiplied 8-bit raster. For
 * encoding, IsOpaque decides whether alpha can be dropped and PngRowFromRaster then writes each
 * row accordingly. For decoding, the two Premultiply functions work in place on a whole buffer,
 * while ConvertRows reads rows that still carry their filter bytes and writes to a separate
 * raster. The arithmetic is integer and truncating, and the decode routes must keep the same
 * formulas to give equal bytes.
 */
#include "codec/png_pixels.h"

#include <png.h>

#include <cstring>

namespace qel::codec::png {

void PngRowFromRaster(const std::uint8_t* s, std::size_t width, bool opaque, std::uint8_t* row) {
  if (opaque) {
    for (std::size_t x = 0; x < width; ++x) {
      row[3 * x] = s[4 * x];
      row[3 * x + 1] = s[4 * x + 1];
      row[3 * x + 2] = s[4 * x + 2];
    }
    return;
  }
  for (std::size_t x = 0; x < width; ++x) {
    const std::uint32_t a = s[4 * x + 3];
    std::uint8_t* d = row + 4 * x;
    if (a == 0) {
      d[0] = d[1] = d[2] = d[3] = 0;
      continue;
    }
    for (int c = 0; c < 3; ++c) {
      // Colour 50 at alpha 100 gives 32767, then 127. A colour above its alpha would exceed a byte
      // (200 at alpha 100 gives 511), hence the clamp below.
      const std::uint32_t v = (s[4 * x + c] * 65535u / a) >> 8;
      d[c] = static_cast<std::uint8_t>(v > 255 ? 255 : v);
    }
    d[3] = static_cast<std::uint8_t>(a);
  }
}

void PremultiplyStraight8(Raster& raster) {
  std::uint8_t* p = raster.pixels.get();
  const std::size_t count = static_cast<std::size_t>(raster.width) * raster.height;
  for (std::size_t i = 0; i < count; ++i, p += 4) {
    const std::uint32_t a = p[3];
    if (a == 255) continue;  // the rule leaves opaque colours unchanged
    // Colour 200 at alpha 128 gives 25800, then 100. Alpha 0 clears the colours.
    for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((p[c] * 257u * a / 255u) >> 8);
  }
}

// Each 8-byte source pixel is read before its 4-byte result is written at or below it.
void PremultiplyAndNarrow16(std::uint8_t* buffer, std::size_t count) {
  // Must run forwards: going backwards, the result of pixel 2 would overwrite the source of pixel
  // 1.
  for (std::size_t i = 0; i < count; ++i) {
    std::uint16_t s[4];
    std::memcpy(s, buffer + 8 * i, sizeof(s));
    const std::uint32_t a = s[3];
    std::uint8_t* d = buffer + 4 * i;
    // The largest product, 65535 × 65535, still fits in 32 unsigned bits.
    for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>((s[c] * a / 65535u) >> 8);
    d[3] = static_cast<std::uint8_t>(a >> 8);
  }
}

bool IsOpaque(const Raster& raster) {
  const std::uint8_t* p = raster.pixels.get();
  const std::size_t count = static_cast<std::size_t>(raster.width) * raster.height;
  std::uint8_t all = 255;
  // A single alpha other than 255 clears a bit for good. A raster without pixels counts as opaque.
  for (std::size_t i = 0; i < count; ++i) all &= p[4 * i + 3];
  return all == 255;
}

// Writes only rows [begin, end) of `raster`, so disjoint ranges do not touch each other's output.
void ConvertRows(const std::uint8_t* data, std::size_t rowbytes, int color_type, int bit_depth,
                 Raster& raster, std::int64_t begin, std::int64_t end) {
  const std::size_t width = static_cast<std::size_t>(raster.width);
  for (std::int64_t y = begin; y < end; ++y) {
    const std::uint8_t* s = data + static_cast<std::size_t>(y) * (rowbytes + 1) + 1;
    std::uint8_t* d = raster.row(y);
    if (bit_depth == 8 && color_type == PNG_COLOR_TYPE_RGBA) {
      for (std::size_t x = 0; x < width; ++x, s += 4, d += 4) {
        const std::uint32_t a = s[3];
        if (a == 255) {
          std::memcpy(d, s, 4);
          continue;
        }
        for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>((s[c] * 257u * a / 255u) >> 8);
        d[3] = static_cast<std::uint8_t>(a);
      }
    } else if (bit_depth == 8) {
      for (std::size_t x = 0; x < width; ++x, s += 3, d += 4) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = 255;
      }
    } else if (color_type == PNG_COLOR_TYPE_RGBA) {
      for (std::size_t x = 0; x < width; ++x, s += 8, d += 4) {
        const std::uint32_t a = (std::uint32_t{s[6]} << 8) | s[7];
        for (int c = 0; c < 3; ++c) {
          // Assembled byte by byte, so the host's byte order does not matter. Colour and alpha of
          // 32768 give 16384, stored as 64.
          const std::uint32_t v = (std::uint32_t{s[2 * c]} << 8) | s[2 * c + 1];
          d[c] = static_cast<std::uint8_t>((v * a / 65535u) >> 8);
        }
        d[3] = static_cast<std::uint8_t>(a >> 8);
      }
    } else {
      for (std::size_t x = 0; x < width; ++x, s += 6, d += 4) {
        // Keeps the high byte of each big-endian sample, which is what the RGBA formula gives at
        // full alpha.
        d[0] = s[0];
        d[1] = s[2];
        d[2] = s[4];
        d[3] = 255;
      }
    }
  }
}

}  // namespace qel::codec::png
