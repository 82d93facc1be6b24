#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "result.h"

namespace qel::codec {

// Encodes an 8-bit RGBA raster as a baseline JPEG: quality 75 (the ITU-T T.81
// Annex K example tables scaled), 4:2:0 chroma, the standard Huffman tables, and
// only the segments SOI, DQT, SOF0, DHT, SOS, EOI (no APPn, comment or restart
// markers). Alpha is not written; colour values are used as they are.
// `stride` is the distance in bytes between the starts of two rows.
// A 0 x 0 raster gives a file of headers only. Fails with
// "jpeg: image is too large to encode" when a dimension is 65536 or more.
Result<std::string> EncodeJpeg(const std::uint8_t* rgba, std::int64_t width, std::int64_t height,
                               std::size_t stride);

}  // namespace qel::codec
