#pragma once

#include <string>
#include <string_view>

#include "codec/raster.h"
#include "sys/result.h"
#include "work/pool.h"

namespace qel::codec {

// Decodes a PNG file of any colour type and bit depth, interlaced or not, into the
// working raster. 8-bit straight alpha (alpha channel, palette transparency or a tRNS
// colour key) becomes ⌊⌊c × 257 × a ÷ 255⌋ ÷ 256⌋; grey below 8 bits is widened by bit
// replication; 16-bit samples are pre-multiplied as c × a ÷ 65535 and keep their upper
// 8 bits. Ancillary chunks are ignored (no gamma, no colour profile).
// `check` is called with the IHDR dimensions before any pixel buffer is allocated.
// Failures carry libpng's message after "png: ".
// 8 and 16-bit RGB and RGBA files are inflated and unfiltered as one buffer;
// the rest, and any file that path is unsure of, go through libpng.
Result<Raster> DecodePng(std::string_view data, const SizeCheck& check,
                         work::Pool& pool = work::Pool::Cpu());

// The same decode by libpng alone.
Result<Raster> DecodeWithLibpng(std::string_view data, const SizeCheck& check);

// Encodes the raster as a PNG holding only IHDR, IDAT chunks of at most 32768 bytes
// and IEND: bit depth 8, no interlace, zlib level 6. Colour type 2 when every alpha
// is 255, else colour type 6 with straight alpha (⌊⌊c × 65535 ÷ a⌋ ÷ 256⌋, and
// 0, 0, 0, 0 where alpha is 0). A raster with a side of 0 or of 2^32 or more fails with
// "png: invalid format: invalid image size: <width>x<height>".
// The rows are filtered here and deflated as one buffer (libdeflate).
Result<std::string> EncodePng(const Raster& raster);

// The same encode by libpng alone (filtered and deflated by libpng and zlib).
Result<std::string> EncodeWithLibpng(const Raster& raster);

}  // namespace qel::codec
