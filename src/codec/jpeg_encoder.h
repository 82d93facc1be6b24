#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sys/result.h"

namespace qel::codec {

// Encodes an 8-bit RGBA raster as a baseline JPEG: quality 75 (the ITU-T T.81
// Annex K example tables scaled), 4:2:0 chroma, the typical Huffman tables, and
// only the segments SOI, DQT, SOF0, DHT, SOS, EOI (no APPn, comment or restart
// markers). Alpha is ignored; colour values are used as they are.
// `stride` is the distance in bytes between the starts of two rows; the last row
// needs only 4 * width bytes. A raster without pixels (a dimension of 0) gives a
// file of headers only, its frame stating 0 x 0. Fails with
// "jpeg: image is too large to encode" when a dimension is 65536 or more.
// Safe to call from many threads at once.
Result<std::string> EncodeJpeg(const std::uint8_t* rgba, std::int64_t width, std::int64_t height,
                               std::size_t stride);

}  // namespace qel::codec
