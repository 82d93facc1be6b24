#pragma once

#include <string_view>

#include "codec/raster.h"
#include "result.h"

namespace qel::codec {

// Decodes a baseline or progressive, Huffman-coded, 8-bit JPEG into the working raster
// (alpha 255): grey becomes R = G = B, YCbCr is converted by the decoder, and CMYK or
// YCCK (Adobe inverted when an Adobe marker is present) becomes RGB. Markers other
// than the frame and scan data (Exif orientation, ICC profiles, comments) are ignored.
// `check` is called with the frame's dimensions before any pixel buffer is allocated.
// A file that ends before its data does is an error. Failures carry the decoder's
// message after "jpeg: ".
Result<Raster> DecodeJpeg(std::string_view data, const SizeCheck& check);

}  // namespace qel::codec
