#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "codec/raster.h"
#include "sys/result.h"
#include "work/pool.h"

namespace qel::codec {

// Takes decoded rows [first, first + count), 8-bit RGBA with alpha 255, rows
// `stride` bytes apart, valid only during the call. Called from several
// threads at once with distinct rows, each row exactly once, in no set order.
using RowSink = std::function<void(std::int64_t first, std::int64_t count, const std::uint8_t* rgba,
                                   std::size_t stride)>;

struct JpegDecodeOptions {
  // Whether grey and YCbCr files are reconstructed in bands on the pool
  // (see DecodeJpegInBands). Off, every file is decoded by the library
  // alone on the calling thread: the same picture, more slowly, for a
  // library whose internals the banded decode does not fit. It is off
  // regardless when CheckBandedJpegDecode fails.
  bool banded = true;
};

// Decodes a baseline or progressive, Huffman-coded, 8-bit JPEG into the working raster
// (alpha 255): grey becomes R = G = B, YCbCr is converted by the decoder, and CMYK or
// YCCK (Adobe inverted when an Adobe marker is present) becomes RGB. Markers other
// than the frame and scan data (Exif orientation, ICC profiles, comments) are ignored.
// `check` is called with the frame's dimensions before any pixel buffer is allocated.
// A file that ends before its data does is an error. Failures carry the decoder's
// message after "jpeg: ".
Result<Raster> DecodeJpeg(std::string_view data, const SizeCheck& check,
                          work::Pool& pool = work::Pool::Cpu(),
                          const JpegDecodeOptions& options = {});

// The same decode, handing the picture to `sink` in bands of rows instead of
// one raster, so that the whole raster never has to exist. Grey and YCbCr
// files with 4:4:4, 4:2:2 or 4:2:0 chroma have their inverse DCT, upsampling
// and colour conversion done in bands on `pool` (while the entropy-coded data
// of a single-scan file is still being read), the same pixels as the
// library's own decode; other layouts, and every file when options.banded is
// off, are decoded by the library on the calling thread. When it fails, some
// rows may have reached the sink.
Status DecodeJpegInBands(std::string_view data, const SizeCheck& check, work::Pool& pool,
                         const RowSink& sink, const JpegDecodeOptions& options = {});

// Whether the banded reconstruction may run in this process. It swaps hooks
// of libjpeg-turbo's memory manager and relies on the order the library
// calls them in, so it must have been compiled against a library version it
// was written for, and, since the library loaded at run time may differ from
// the headers, a picture made by EncodeJpeg must decode to the library's own
// pixels (within one) both ways on `pool`. The first call decides (a few
// milliseconds; call it at start-up), later ones return that answer at
// once; DecodeJpegInBands asks too, and decodes every file with the library
// alone when the answer is an error. Thread-safe.
const Status& CheckBandedJpegDecode(work::Pool& pool = work::Pool::Cpu());

}  // namespace qel::codec
