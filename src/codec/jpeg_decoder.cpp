/*
 * Decodes a JPEG in bands on the pool where its layout allows, else sequentially through the
 * library. The whole-raster form wraps the banded one with a sink that copies rows into place.
 */
#include "codec/jpeg_decoder.h"

#include <cstring>

#include "codec/jpeg_banded.h"
#include "codec/jpeg_libjpeg.h"

namespace qel::codec {

Status DecodeJpegInBands(std::string_view data, const SizeCheck& check, work::WorkerPool& pool,
                         const RowSink& sink, const JpegDecodeOptions& options) {
  {
    // Scoped so that it is destroyed before the fallback below prepares another.
    Decompressor d;
    if (Status s = Prepare(d, data, check); !s) return s;
    if (!options.banded || !IsBandedLayout(d.cinfo()) || d.cinfo()->image_height == 0) {
      return DecodeSequentially(d, sink);
    }
    bool fallback = false;
    if (Status s = DecodeBanded(d, pool, sink, &fallback); !s) return s;
    // On fallback the sink has received nothing yet, so decoding again repeats no row.
    if (!fallback) return Status::Ok();
  }
  // Decoded again from the start by the library, which smooths what the
  // file left unrefined; the size was checked already.
  Decompressor d;
  if (Status s = Prepare(d, data, [](std::int64_t, std::int64_t) { return Status::Ok(); }); !s) {
    return s;
  }
  return DecodeSequentially(d, sink);
}

Result<Raster> DecodeJpeg(std::string_view data, const SizeCheck& check, work::WorkerPool& pool,
                          const JpegDecodeOptions& options) {
  Raster raster;
  // Allocates only once `check` accepts the size, and before the sink needs the rows.
  const SizeCheck allocate = [&](std::int64_t width, std::int64_t height) -> Status {
    if (Status s = check(width, height); !s) return s;
    raster = Raster::Allocate(width, height);
    return Status::Ok();
  };
  Status decoded = DecodeJpegInBands(
      data, allocate, pool,
      [&](std::int64_t first, std::int64_t count, const std::uint8_t* rgba, std::size_t stride) {
        // Calls may overlap on several threads but cover distinct rows, so no lock is taken; with
        // first = 16, y = 3 fills row 19.
        for (std::int64_t y = 0; y < count; ++y) {
          std::memcpy(raster.row(first + y), rgba + y * stride, raster.stride());
        }
      },
      options);
  if (!decoded) return decoded.error();
  return raster;
}

}  // namespace qel::codec
