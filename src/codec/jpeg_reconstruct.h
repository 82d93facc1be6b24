#pragma once

// The pixel work of a JPEG decoder past its entropy decoding, done the way
// libjpeg-turbo does it by default, so that a picture decoded in bands here
// matches the library's own decode: the accurate integer inverse DCT, "fancy"
// (triangular) chroma upsampling, and the JFIF YCbCr to RGB conversion. Pure
// functions of their arguments; safe to call from many threads at once.

#include <cstddef>
#include <cstdint>

namespace qel::codec {

// The inverse DCT of `blocks` consecutive 8x8 coefficient blocks (natural
// order, 64 values each) dequantised by `quant` (natural order): block b
// becomes the 8 x 8 samples at column 8b of the 8 rows starting at `out`,
// `stride` bytes apart.
void IdctBlockRow(const std::int16_t* coefficients, std::size_t blocks, const std::uint16_t* quant,
                  std::uint8_t* out, std::size_t stride);

// Twice as wide: each of the `width` samples of `in` becomes two in `out`
// (2 x width bytes), weighted 3/4 toward the nearer neighbour. `width` >= 3.
void UpsampleH2(const std::uint8_t* in, std::size_t width, std::uint8_t* out);

// One output row of 2 x 2 upsampling: `near` is the input row that covers the
// output row, `far` the next nearest (the row above for an even output row,
// below for an odd one, the same row at the picture's edges). `width` >= 3.
void UpsampleH2V2(const std::uint8_t* near, const std::uint8_t* far, std::size_t width,
                  std::uint8_t* out);

// YCbCr samples to 8-bit RGBA with alpha 255.
void YccToRgba(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
               std::size_t width, std::uint8_t* rgba);

// Grey samples to RGBA (R = G = B, alpha 255).
void GreyToRgba(const std::uint8_t* y, std::size_t width, std::uint8_t* rgba);

}  // namespace qel::codec
