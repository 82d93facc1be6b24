/*
 * Decodes a JPEG either with the library alone or in bands on a pool, and settles once per process
 * whether the banded way may be used. DecodeJpeg sits on top of DecodeJpegInBands: it adds a
 * raster allocation to the size check and passes a sink that copies rows into that raster.
 * DecodeJpegInBands prepares a decompressor, chooses the path by options, layout, height and the
 * trial's answer, and starts over with a new decompressor if the banded path hands the file back.
 * The trial encodes a generated picture, decodes it both ways and compares the bytes; its answer
 * is the one state that calls share.
 */
#include "codec/jpeg_decoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "codec/jpeg_banded.h"
#include "codec/jpeg_encoder.h"
#include "codec/jpeg_libjpeg.h"

namespace qel::codec {
namespace {

// The check picture: gradients with a ripple and hard edges, so that flat,
// busy and clamped blocks all occur, an odd width and height so that the
// last blocks and chroma samples are partial, and tall enough that the
// rows of coefficients are reused as bands finish on pools of up to 64
// threads.
constexpr int kCheckWidth = 77;
// For example, with 2 x 2 luma this makes 126 iMCU rows, while 64 threads get 2 * (64 / 2 + 2) + 3
// = 71 ring slots, so slots must be reused.
constexpr int kCheckHeight = 2011;

std::vector<std::uint8_t> CheckPicture() {
  std::vector<std::uint8_t> rgba(std::size_t{kCheckWidth} * kCheckHeight * 4);
  for (int y = 0; y < kCheckHeight; ++y) {
    for (int x = 0; x < kCheckWidth; ++x) {
      std::uint8_t* p = &rgba[(std::size_t{static_cast<unsigned>(y)} * kCheckWidth + x) * 4];
      // Tiles of 9 x 7 pixels drift against the 8 x 8 block grid, so the edges fall at varying
      // places inside blocks.
      const bool edge = (x / 9 + y / 7) % 5 == 0;
      p[0] = edge ? 255 : static_cast<std::uint8_t>(x * 255 / (kCheckWidth - 1));
      // The modulo adds jumps of its own: at x = 0, row 85 gives 255 and row 86 gives 2.
      p[1] = edge ? 0 : static_cast<std::uint8_t>((y * 3 + (x * y) % 23 * 5) % 256);
      p[2] = static_cast<std::uint8_t>((x * 7 + y * 11) % 256);
      p[3] = 255;
    }
  }
  return rgba;
}

// Decodes `jpeg` with the library alone and in bands, and compares.
Status CompareBandedWithLibrary(const std::string& jpeg, work::Pool& pool) {
  const std::size_t stride = std::size_t{kCheckWidth} * 4;
  std::vector<std::uint8_t> library(stride * kCheckHeight), banded(stride * kCheckHeight);
  const SizeCheck expect = [](std::int64_t width, std::int64_t height) -> Status {
    if (width != kCheckWidth || height != kCheckHeight)
      return Error{"jpeg: the check picture came back at another size"};
    return Status::Ok();
  };
  // No lock is needed although bands arrive from several threads: each call writes only its own
  // rows of a vector that is never resized.
  const auto into = [stride](std::vector<std::uint8_t>& out) -> RowSink {
    return [&out, stride](std::int64_t first, std::int64_t count, const std::uint8_t* rgba,
                          std::size_t from_stride) {
      for (std::int64_t y = 0; y < count; ++y)
        std::memcpy(&out[static_cast<std::size_t>(first + y) * stride], rgba + y * from_stride,
                    stride);
    };
  };
  {
    Decompressor d;
    if (Status s = Prepare(d, jpeg, expect); !s) return s;
    if (Status s = DecodeSequentially(d, into(library)); !s) return s;
  }
  Decompressor d;
  if (Status s = Prepare(d, jpeg, expect); !s) return s;
  if (!IsBandedLayout(d.cinfo()))
    return Error{"jpeg: the check picture is not of a layout decoded in bands"};
  bool fallback = false;
  if (Status s = DecodeBanded(d, pool, into(banded), &fallback); !s) return s;
  // Status is Ok in this case too, but no row was delivered, so there would be nothing to compare.
  if (fallback) return Error{"jpeg: the check picture was handed back to the library"};
  int worst = 0;
  for (std::size_t i = 0; i < library.size(); ++i)
    worst = std::max(worst, std::abs(int{library[i]} - int{banded[i]}));
  // A difference of 1 passes, 2 fails. Alpha is compared as well, so a row the bands never
  // delivered shows up as 255 against the vector's initial 0.
  if (worst > 1) {
    return Error{
        "jpeg: the banded decode of the check picture differs from the library's by up to " +
        std::to_string(worst) + " (built against " + CompiledJpegLibrary() + ")"};
  }
  return Status::Ok();
}

Status ProveBandedDecode(work::Pool& pool) {
  long turbo = 0;
#ifdef LIBJPEG_TURBO_VERSION_NUMBER
  turbo = LIBJPEG_TURBO_VERSION_NUMBER;
#endif
  if (!IsKnownJpegLibrary(JPEG_LIB_VERSION, turbo)) {
    return Error{"jpeg: the banded decode was not written for " + CompiledJpegLibrary()};
  }
  const std::vector<std::uint8_t> rgba = CheckPicture();
  Result<std::string> jpeg =
      EncodeJpeg(rgba.data(), kCheckWidth, kCheckHeight, std::size_t{kCheckWidth} * 4);
  if (!jpeg) return jpeg.error();
  // Bands can throw, and DecodeBanded passes that on. Turned into an error, it becomes the lasting
  // answer; an exception leaving the static's initialiser would make the next call run the trial
  // again.
  try {
    return CompareBandedWithLibrary(*jpeg, pool);
  } catch (const std::exception& e) {
    return Error{std::string("jpeg: the banded decode of the check picture failed: ") + e.what()};
  }
}

}  // namespace

const Status& CheckBandedJpegDecode(work::Pool& pool) {
  // Initialised once even under concurrent first calls, which wait for it; the pool of later calls
  // is ignored.
  static const Status answer = ProveBandedDecode(pool);
  return answer;
}

Status DecodeJpegInBands(std::string_view data, const SizeCheck& check, work::Pool& pool,
                         const RowSink& sink, const JpegDecodeOptions& options) {
  {
    Decompressor d;
    if (Status s = Prepare(d, data, check); !s) return s;
    // The trial comes last, so a file that cannot go in bands anyway never sets it off.
    if (!options.banded || !IsBandedLayout(d.cinfo()) || d.cinfo()->image_height == 0 ||
        !CheckBandedJpegDecode(pool).ok()) {
      return DecodeSequentially(d, sink);
    }
    bool fallback = false;
    if (Status s = DecodeBanded(d, pool, sink, &fallback); !s) return s;
    if (!fallback) return Status::Ok();
  }
  // Decoded again from the start by the library, which smooths what the
  // file left unrefined; the size was checked already.
  Decompressor d;
  // Accepting any size also keeps the caller's check from running twice, which in DecodeJpeg would
  // allocate the raster again. The sink has received nothing so far, so each row still arrives
  // once.
  if (Status s = Prepare(d, data, [](std::int64_t, std::int64_t) { return Status::Ok(); }); !s) {
    return s;
  }
  return DecodeSequentially(d, sink);
}

Result<Raster> DecodeJpeg(std::string_view data, const SizeCheck& check, work::Pool& pool,
                          const JpegDecodeOptions& options) {
  Raster raster;
  const SizeCheck allocate = [&](std::int64_t width, std::int64_t height) -> Status {
    // The caller's limit is applied first, so a refused size allocates nothing.
    if (Status s = check(width, height); !s) return s;
    raster = Raster::Allocate(width, height);
    return Status::Ok();
  };
  Status decoded = DecodeJpegInBands(
      data, allocate, pool,
      [&](std::int64_t first, std::int64_t count, const std::uint8_t* rgba, std::size_t stride) {
        for (std::int64_t y = 0; y < count; ++y) {
          std::memcpy(raster.row(first + y), rgba + y * stride, raster.stride());
        }
      },
      options);
  if (!decoded) return decoded.error();
  return raster;
}

}  // namespace qel::codec
