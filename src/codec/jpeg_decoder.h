#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "codec/raster.h"
#include "codec/worker_pool.h"
#include "sys/result.h"

namespace qel::codec {

// Takes decoded rows [first, first + count), 8-bit RGBA with alpha 255, rows
// `stride` bytes apart, valid only during the call. Called from several
// threads at once with distinct rows, each row exactly once, in no set order.
using RowSink = std::function<void(std::int64_t first, std::int64_t count, const std::uint8_t* rgba,
                                   std::size_t stride)>;

// Decodes a baseline or progressive, Huffman-coded, 8-bit JPEG into the working raster
// (alpha 255): grey becomes R = G = B, YCbCr is converted by the decoder, and CMYK or
// YCCK (Adobe inverted when an Adobe marker is present) becomes RGB. Markers other
// than the frame and scan data (Exif orientation, ICC profiles, comments) are ignored.
// `check` is called with the frame's dimensions before any pixel buffer is allocated.
// A file that ends before its data does is an error. Failures carry the decoder's
// message after "jpeg: ".
Result<Raster> DecodeJpeg(std::string_view data, const SizeCheck& check,
                          WorkerPool& pool = WorkerPool::Shared());

// The same decode, handing the picture to `sink` in bands of rows instead of
// one raster, so that the whole raster never has to exist. Grey and YCbCr
// files with 4:4:4, 4:2:2 or 4:2:0 chroma have their inverse DCT, upsampling
// and colour conversion done in bands on `pool` (while the entropy-coded data
// of a single-scan file is still being read), the same pixels as the
// library's own decode; other layouts are decoded by the library on the
// calling thread. When it fails, some rows may have reached the sink.
Status DecodeJpegInBands(std::string_view data, const SizeCheck& check, WorkerPool& pool,
                         const RowSink& sink);

// What the markers of a JPEG say about the work its decode takes, read
// without decoding anything: whether it is progressive, how many scans it
// holds, its coefficients (64 per block of every component), and the
// coefficients its scans visit in all (each scan passes over every block of
// the components it covers, whatever it carries for them). A decoder reads
// the markers the same way, so a file cannot hide scans from this count.
// Reading stops at the end of the data or at EOI; a frame header missing or
// damaged leaves the sizes 0.
struct JpegSurvey {
  bool progressive = false;
  std::int64_t scans = 0;
  std::uint64_t coefficients = 0;
  std::uint64_t coefficients_visited = 0;
};
JpegSurvey SurveyJpeg(std::string_view data);

// Turns the banded reconstruction off (every file then goes through the
// library's own decoder), so tests can compare the two. Not thread-safe.
void UseBandedJpegForTesting(bool enable);

}  // namespace qel::codec
