#pragma once

// The banded reconstruction of a JPEG: the library entropy-decodes, and the
// inverse DCT, upsampling and colour conversion run in bands of rows on a
// worker pool, with the same pixels as the library's own decode. It relies on
// the order in which libjpeg-turbo calls its memory manager and progress
// monitor while it reads coefficients: it is used only with the library
// versions it was written against, and only once it has matched the
// library's decode at start-up (CheckBandedJpegDecode). Internal to the JPEG
// decoder.

#include <string>

#include "codec/jpeg_decoder.h"
#include "codec/jpeg_libjpeg.h"
#include "sys/result.h"
#include "work/pool.h"

namespace qel::codec {

// Grey, or YCbCr whose chroma is 1 x 1 and luma 1 x 1, 2 x 1 or 2 x 2, 8 bits a
// sample: the layouts reconstructed in bands. Chroma upsampled by two needs at
// least three samples a row.
bool IsBandedLayout(j_decompress_ptr cinfo);

// Decodes a prepared file of a banded layout and a height above 0, handing
// the bands to `sink` from the pool's threads and the calling thread. A
// single-scan file has its bands reconstructed while its entropy-coded data
// is still being read, holding only a few rows of coefficients at a time.
// Sets `*fallback` (and hands nothing on) when the file needs the library's
// own decode after all: a progressive file not refined to the end, which the
// library would smooth. When it fails, some rows may have reached the sink.
Status DecodeBanded(Decompressor& d, work::Pool& pool, const RowSink& sink, bool* fallback);

// Whether a libjpeg of these header versions (JPEG_LIB_VERSION,
// LIBJPEG_TURBO_VERSION_NUMBER; 0 when not libjpeg-turbo) is one the hooks
// above were written against: libjpeg-turbo 2.1 with the libjpeg 6b
// interface, as Debian 12 and 13 ship it (2.1.5).
bool IsKnownJpegLibrary(int jpeg_lib_version, long turbo_version_number);

// The versions of the jpeglib.h this was compiled with, as text
// ("libjpeg-turbo 2.1.5, libjpeg interface 62").
std::string CompiledJpegLibrary();

}  // namespace qel::codec
