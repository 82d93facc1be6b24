#include "codec/png_codec.h"

#include <libdeflate.h>
#include <png.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "codec/png_chunks.h"
#include "codec/png_filters.h"
#include "codec/png_pixels.h"
#include "work/pool.h"

namespace qel::codec {
namespace {

// Whole-buffer decoding and encoding with libdeflate. The common layouts (8 or 16-bit RGB or RGBA,
// not interlaced, no tRNS) are inflated in one call and unfiltered here, which is several times
// faster than libpng's streaming inflate. Anything else, and any file this path is not sure of (a
// damaged chunk, a stream of the wrong length, a zlib window below 32 KiB), is left to libpng, so
// that what a file decodes to and which files fail stay libpng's.

struct DeflateDecompressor {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  ~DeflateDecompressor() {
    if (d != nullptr) libdeflate_free_decompressor(d);
  }
};

struct DeflateCompressor {
  explicit DeflateCompressor(int level) : c(libdeflate_alloc_compressor(level)) {}
  ~DeflateCompressor() {
    if (c != nullptr) libdeflate_free_compressor(c);
  }
  libdeflate_compressor* c;
};

enum class Fast { kDecoded, kDeclined, kRefused };

// Decodes `data` when it is a layout and a file this path is sure of.
Fast DecodeWholeBuffer(std::string_view data, const SizeCheck& check, work::Pool& pool,
                       Result<Raster>* out) {
  png::ChunkLayout layout;
  if (!png::ScanChunks(data, &layout)) return Fast::kDeclined;
  const std::uint32_t width = layout.width, height = layout.height;
  const int bit_depth = layout.bit_depth, color_type = layout.color_type;
  const auto& idats = layout.idats;
  const std::size_t idat_bytes = layout.idat_bytes;

  // The header is good: the caller may refuse the size before anything big.
  if (Status s = check(width, height); !s) {
    *out = s.error();
    return Fast::kRefused;
  }
  const int channels = color_type == PNG_COLOR_TYPE_RGBA ? 4 : 3;
  const std::size_t bpp = static_cast<std::size_t>(channels) * bit_depth / 8;
  const std::size_t rowbytes = static_cast<std::size_t>(width) * bpp;
  const std::size_t inflated_bytes = (rowbytes + 1) * height;

  std::unique_ptr<std::uint8_t[]> joined;
  const unsigned char* stream = idats[0].first;
  if (idats.size() > 1) {
    joined = std::make_unique_for_overwrite<std::uint8_t[]>(idat_bytes);
    std::size_t pos = 0;
    for (const auto& [chunk, length] : idats) {
      std::memcpy(joined.get() + pos, chunk, length);
      pos += length;
    }
    stream = joined.get();
  }
  // A window below 32 KiB makes longer references an error for zlib, which
  // libdeflate does not check: leave such streams to libpng.
  if (idat_bytes < 2 || (stream[0] >> 4) != 7) return Fast::kDeclined;

  auto inflated = std::make_unique_for_overwrite<std::uint8_t[]>(inflated_bytes);
  DeflateDecompressor inflater;
  if (inflater.d == nullptr) throw std::bad_alloc();
  if (libdeflate_zlib_decompress(inflater.d, stream, idat_bytes, inflated.get(), inflated_bytes,
                                 nullptr) != LIBDEFLATE_SUCCESS) {
    return Fast::kDeclined;
  }
  joined.reset();
  if (!png::UnfilterRows(inflated.get(), rowbytes, height, bpp)) return Fast::kDeclined;

  Raster raster = Raster::Allocate(width, height);
  const std::int64_t bands = std::min<std::int64_t>(height, 4 * pool.size());
  const std::int64_t per_band = (static_cast<std::int64_t>(height) + bands - 1) / bands;
  pool.ParallelFor(static_cast<std::size_t>(bands), [&](std::size_t i) {
    const std::int64_t begin = static_cast<std::int64_t>(i) * per_band;
    const std::int64_t end = std::min<std::int64_t>(begin + per_band, height);
    if (begin < end)
      png::ConvertRows(inflated.get(), rowbytes, color_type, bit_depth, raster, begin, end);
  });
  *out = std::move(raster);
  return Fast::kDecoded;
}

// Writes the PNG of a raster whose sides fit the format (1 .. 2^31 - 1).
std::string EncodeWholeBuffer(const Raster& raster, bool opaque) {
  const std::size_t width = static_cast<std::size_t>(raster.width);
  const std::size_t bpp = opaque ? 3 : 4;
  const std::size_t rowbytes = width * bpp;
  const std::size_t filtered_bytes = (rowbytes + 1) * static_cast<std::size_t>(raster.height);
  auto filtered = std::make_unique_for_overwrite<std::uint8_t[]>(filtered_bytes);
  std::vector<std::uint8_t> rows[2] = {std::vector<std::uint8_t>(rowbytes),
                                       std::vector<std::uint8_t>(rowbytes)};
  std::vector<std::uint8_t> scratch;
  for (std::int64_t y = 0; y < raster.height; ++y) {
    std::uint8_t* row = rows[y % 2].data();
    png::PngRowFromRaster(raster.row(y), width, opaque, row);
    png::FilterRow(row, y > 0 ? rows[(y + 1) % 2].data() : nullptr, rowbytes, bpp,
                   filtered.get() + static_cast<std::size_t>(y) * (rowbytes + 1), scratch);
  }

  DeflateCompressor deflater(6);  // the default level
  if (deflater.c == nullptr) throw std::bad_alloc();
  const std::size_t bound = libdeflate_zlib_compress_bound(deflater.c, filtered_bytes);
  auto stream = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
  const std::size_t stream_bytes =
      libdeflate_zlib_compress(deflater.c, filtered.get(), filtered_bytes, stream.get(), bound);
  if (stream_bytes == 0) throw std::bad_alloc();  // the bound always suffices
  filtered.reset();

  return png::AssemblePng(
      static_cast<std::uint32_t>(raster.width), static_cast<std::uint32_t>(raster.height),
      opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA, stream.get(), stream_bytes);
}

}  // namespace

Result<Raster> DecodePng(std::string_view data, const SizeCheck& check, work::Pool& pool) {
  Result<Raster> fast = Error{""};
  bool checked = false;
  const SizeCheck once = [&](std::int64_t w, std::int64_t h) {
    checked = true;
    return check(w, h);
  };
  if (DecodeWholeBuffer(data, once, pool, &fast) != Fast::kDeclined) return fast;
  // Declined after the size was checked (and a share of the budget, say,
  // taken): libpng decodes it without asking again.
  if (checked) {
    return DecodeWithLibpng(data, [](std::int64_t, std::int64_t) { return Status::Ok(); });
  }
  return DecodeWithLibpng(data, check);
}

Result<std::string> EncodePng(const Raster& raster) {
  if (Status s = png::CheckEncodableSize(raster); !s) return s.error();
  if (raster.width > PNG_UINT_31_MAX || raster.height > PNG_UINT_31_MAX) {
    return EncodeWithLibpng(raster);  // sides the format cannot hold: libpng says so
  }
  return EncodeWholeBuffer(raster, png::IsOpaque(raster));
}

}  // namespace qel::codec
