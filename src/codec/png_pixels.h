#pragma once

// Pixel conversion between PNG samples and the working raster (8-bit RGBA with
// premultiplied alpha), shared by the libpng and the whole-buffer paths.
// Stateless functions over caller-owned buffers; thread-safe.

#include <cstddef>
#include <cstdint>

#include "codec/raster.h"

namespace qel::codec::png {

// One PNG row (RGB, or RGBA with straight alpha: ⌊⌊c × 65535 ÷ a⌋ ÷ 256⌋, and
// 0, 0, 0, 0 where alpha is 0) from a raster row of `width` premultiplied pixels.
void PngRowFromRaster(const std::uint8_t* s, std::size_t width, bool opaque, std::uint8_t* row);

// True when every alpha of the raster is 255.
bool IsOpaque(const Raster& raster);

// 8-bit straight alpha to premultiplied, in place: ⌊⌊c × 257 × a ÷ 255⌋ ÷ 256⌋.
void PremultiplyStraight8(Raster& raster);

// `count` native-endian RGBA16 pixels to the working raster in the same buffer
// (c × a ÷ 65535, upper 8 bits).
void PremultiplyAndNarrow16(std::uint8_t* buffer, std::size_t count);

// Rows [begin, end) of unfiltered, big-endian samples (each row after its filter
// byte, rows `rowbytes` + 1 apart) of an 8 or 16-bit RGB or RGBA image into `raster`.
void ConvertRows(const std::uint8_t* data, std::size_t rowbytes, int color_type, int bit_depth,
                 Raster& raster, std::int64_t begin, std::int64_t end);

}  // namespace qel::codec::png
