#include "codec/png_codec.h"

#include <libdeflate.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <png.h>
#include <zlib.h>

#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "codec/worker_pool.h"

namespace qel::codec {
namespace {

// One PNG row (RGB, or RGBA with straight alpha) from a raster row of
// premultiplied RGBA.
void PngRowFromRaster(const std::uint8_t* s, std::size_t width, bool opaque, std::uint8_t* row) {
  if (opaque) {
    for (std::size_t x = 0; x < width; ++x) {
      row[3 * x] = s[4 * x];
      row[3 * x + 1] = s[4 * x + 1];
      row[3 * x + 2] = s[4 * x + 2];
    }
    return;
  }
  for (std::size_t x = 0; x < width; ++x) {
    const std::uint32_t a = s[4 * x + 3];
    std::uint8_t* d = row + 4 * x;
    if (a == 0) {
      d[0] = d[1] = d[2] = d[3] = 0;
      continue;
    }
    for (int c = 0; c < 3; ++c) {
      const std::uint32_t v = (s[4 * x + c] * 65535u / a) >> 8;
      d[c] = static_cast<std::uint8_t>(v > 255 ? 255 : v);
    }
    d[3] = static_cast<std::uint8_t>(a);
  }
}

bool whole_buffer_enabled = true;

// libpng reports errors by calling our error handler, which must not return. The
// handler records the text and longjmps back to the setjmp of the guarded step that
// called into libpng. Every guarded step below is a small function whose own locals are
// trivially destructible, and the callbacks keep no C++ objects alive across a call
// that may jump, so no destructor is ever skipped.
struct PngContext {
  // Reading.
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
  // Writing.
  std::string* out = nullptr;
  bool out_of_memory = false;

  char message[256] = {};
};

PngContext* ContextOf(png_structp png) {
  return static_cast<PngContext*>(png_get_error_ptr(png));
}

void OnError(png_structp png, png_const_charp message) {
  std::snprintf(ContextOf(png)->message, sizeof(PngContext::message), "%s", message);
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

void OnRead(png_structp png, png_bytep out, std::size_t length) {
  PngContext* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
  if (ctx->size - ctx->pos < length) png_error(png, "unexpected EOF");
  std::memcpy(out, ctx->data + ctx->pos, length);
  ctx->pos += length;
}

void OnWrite(png_structp png, png_bytep data, std::size_t length) {
  PngContext* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
  bool failed = false;
  try {
    ctx->out->append(reinterpret_cast<const char*>(data), length);
  } catch (const std::bad_alloc&) {
    failed = true;
  }
  // Jump only once the handler has been left, so the exception is fully finished.
  if (failed) {
    ctx->out_of_memory = true;
    png_error(png, "out of memory");
  }
}

void OnFlush(png_structp) {}

Error PngError(const PngContext& ctx) {
  return Error{std::string("png: ") + ctx.message};
}

// Owns a libpng read struct and its info struct.
class PngReader {
 public:
  explicit PngReader(PngContext* ctx) {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, ctx, OnError, OnWarning);
    if (png_ == nullptr) throw std::bad_alloc();
    info_ = png_create_info_struct(png_);
    if (info_ == nullptr) {
      png_destroy_read_struct(&png_, nullptr, nullptr);
      throw std::bad_alloc();
    }
    png_set_read_fn(png_, ctx, OnRead);
  }
  ~PngReader() { png_destroy_read_struct(&png_, &info_, nullptr); }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// Owns a libpng write struct and its info struct.
class PngWriter {
 public:
  explicit PngWriter(PngContext* ctx) {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, ctx, OnError, OnWarning);
    if (png_ == nullptr) throw std::bad_alloc();
    info_ = png_create_info_struct(png_);
    if (info_ == nullptr) {
      png_destroy_write_struct(&png_, nullptr);
      throw std::bad_alloc();
    }
    png_set_write_fn(png_, ctx, OnWrite, OnFlush);
  }
  ~PngWriter() { png_destroy_write_struct(&png_, &info_); }
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;

  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

struct PngHeader {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int color_type = 0;
  bool has_trns = false;
};

// Guarded: reads the chunks up to the first IDAT.
bool ReadHeader(png_structp png, png_infop info, PngHeader* header) {
  if (setjmp(png_jmpbuf(png))) return false;
  // Any size the format allows; the caller's SizeCheck bounds the allocation.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_read_info(png, info);
  header->width = png_get_image_width(png, info);
  header->height = png_get_image_height(png, info);
  header->bit_depth = png_get_bit_depth(png, info);
  header->color_type = png_get_color_type(png, info);
  header->has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  return true;
}

// Guarded: asks libpng for RGBA rows, 8 bits per sample below 16-bit sources and
// native-endian 16 bits for them; alpha comes from the alpha channel or tRNS, else it
// is filled opaque. Reports the row size libpng will deliver.
bool SetRgbaTransforms(png_structp png, png_infop info, const PngHeader& header,
                       std::size_t* rowbytes) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
  if (header.bit_depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  if ((header.color_type & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
  if ((header.color_type & PNG_COLOR_MASK_ALPHA) == 0 && !header.has_trns) {
    png_set_filler(png, 0xffff, PNG_FILLER_AFTER);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  *rowbytes = png_get_rowbytes(png, info);
  return true;
}

// Guarded: reads every row (all passes when interlaced) and the chunks up to IEND.
bool ReadRows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  return true;
}

void PremultiplyStraight8(Raster& raster) {
  std::uint8_t* p = raster.pixels.get();
  const std::size_t count = static_cast<std::size_t>(raster.width) * raster.height;
  for (std::size_t i = 0; i < count; ++i, p += 4) {
    const std::uint32_t a = p[3];
    if (a == 255) continue;  // the rule leaves opaque colours unchanged
    for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((p[c] * 257u * a / 255u) >> 8);
  }
}

// Turns native-endian RGBA16 pixels into the working raster in the same buffer: each
// 8-byte source pixel is read before its 4-byte result is written at or below it.
void PremultiplyAndNarrow16(std::uint8_t* buffer, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint16_t s[4];
    std::memcpy(s, buffer + 8 * i, sizeof(s));
    const std::uint32_t a = s[3];
    std::uint8_t* d = buffer + 4 * i;
    for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>((s[c] * a / 65535u) >> 8);
    d[3] = static_cast<std::uint8_t>(a >> 8);
  }
}

bool IsOpaque(const Raster& raster) {
  const std::uint8_t* p = raster.pixels.get();
  const std::size_t count = static_cast<std::size_t>(raster.width) * raster.height;
  std::uint8_t all = 255;
  for (std::size_t i = 0; i < count; ++i) all &= p[4 * i + 3];
  return all == 255;
}

// Guarded: writes the whole file. `row` has room for one output row.
bool WriteImage(png_structp png, png_infop info, const Raster* raster, bool opaque,
                std::uint8_t* row) {
  if (setjmp(png_jmpbuf(png))) return false;
  const auto width = static_cast<png_uint_32>(raster->width);
  const auto height = static_cast<png_uint_32>(raster->height);
  // Every size the decoder accepts is written too: libpng's write side keeps
  // a million-pixel side limit unless it is raised like the read side's.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_IHDR(png, info, width, height, 8, opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 6);
  // libpng picks Z_FILTERED for filtered rows; the default strategy is much
  // faster at level 6 and the stream is just as valid.
  png_set_compression_strategy(png, Z_DEFAULT_STRATEGY);
  png_set_compression_buffer_size(png, 32768);  // IDAT chunks of at most 32768 bytes
  png_write_info(png, info);
  for (png_uint_32 y = 0; y < height; ++y) {
    PngRowFromRaster(raster->row(y), width, opaque, row);
    png_write_row(png, row);
  }
  png_write_end(png, nullptr);
  return true;
}

// ---- whole-buffer decoding and encoding with libdeflate ----
//
// The common layouts (8 or 16-bit RGB or RGBA, not interlaced, no tRNS) are
// inflated in one call and unfiltered here, which is several times faster
// than libpng's streaming inflate. Anything else, and any file this path is
// not sure of (a damaged chunk, a stream of the wrong length, a zlib window
// below 32 KiB), is left to libpng, so that what a file decodes to and which
// files fail stay libpng's.

std::uint32_t Be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

void PutBe32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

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

inline std::uint8_t Paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  const int p = int{a} + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Undoes the filter of one row in place; `prev` is the row above, already
// unfiltered (null for the first row). False for an unknown filter type.
template <int kBpp>
bool Unfilter(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prev, std::size_t n) {
  switch (filter) {
    case 0:
      return true;
    case 1:
      for (std::size_t i = kBpp; i < n; ++i)
        row[i] = static_cast<std::uint8_t>(row[i] + row[i - kBpp]);
      return true;
    case 2:
      if (prev != nullptr)
        for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prev[i]);
      return true;
    case 3:
      if (prev == nullptr) {
        for (std::size_t i = kBpp; i < n; ++i)
          row[i] = static_cast<std::uint8_t>(row[i] + (row[i - kBpp] >> 1));
      } else {
        for (std::size_t i = 0; i < kBpp; ++i)
          row[i] = static_cast<std::uint8_t>(row[i] + (prev[i] >> 1));
        for (std::size_t i = kBpp; i < n; ++i)
          row[i] = static_cast<std::uint8_t>(row[i] + ((row[i - kBpp] + prev[i]) >> 1));
      }
      return true;
    case 4:
      if (prev == nullptr) {  // Paeth with no row above is Sub
        for (std::size_t i = kBpp; i < n; ++i)
          row[i] = static_cast<std::uint8_t>(row[i] + row[i - kBpp]);
      } else {
        for (std::size_t i = 0; i < kBpp; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prev[i]);
        for (std::size_t i = kBpp; i < n; ++i)
          row[i] =
              static_cast<std::uint8_t>(row[i] + Paeth(row[i - kBpp], prev[i], prev[i - kBpp]));
      }
      return true;
    default:
      return false;
  }
}

#if defined(__SSE2__)
// The same filters a pixel at a time in 16-bit lanes: the bytes of a pixel
// are independent, the pixels of a row are not.
template <int kBpp>
inline __m128i LoadPixel(const std::uint8_t* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, kBpp);
  return _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(v)), _mm_setzero_si128());
}

template <int kBpp>
inline void StorePixel(std::uint8_t* p, __m128i v) {
  const auto packed = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(v, v)));
  std::memcpy(p, &packed, kBpp);
}

inline __m128i Abs16(__m128i v) {
  return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

template <int kBpp>
bool UnfilterWide(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prev, std::size_t n) {
  if (prev == nullptr || filter < 3) return Unfilter<kBpp>(filter, row, prev, n);
  if (filter > 4) return false;
  const __m128i low_byte = _mm_set1_epi16(0xff);
  __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
  for (std::size_t i = 0; i < n; i += kBpp) {
    const __m128i b = LoadPixel<kBpp>(prev + i);
    const __m128i raw = LoadPixel<kBpp>(row + i);
    __m128i predicted;
    if (filter == 3) {
      predicted = _mm_srli_epi16(_mm_add_epi16(a, b), 1);
    } else {
      const __m128i pa = Abs16(_mm_sub_epi16(b, c));
      const __m128i pb = Abs16(_mm_sub_epi16(a, c));
      const __m128i pc = Abs16(_mm_sub_epi16(_mm_add_epi16(a, b), _mm_add_epi16(c, c)));
      // a when pa <= pb and pa <= pc, else b when pb <= pc, else c.
      const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
      const __m128i take_c = _mm_cmpgt_epi16(pb, pc);
      const __m128i b_or_c = _mm_or_si128(_mm_and_si128(take_c, c), _mm_andnot_si128(take_c, b));
      predicted = _mm_or_si128(_mm_and_si128(not_a, b_or_c), _mm_andnot_si128(not_a, a));
    }
    a = _mm_and_si128(_mm_add_epi16(raw, predicted), low_byte);
    StorePixel<kBpp>(row + i, a);
    c = b;
  }
  return true;
}
#endif

template <int kBpp>
bool UnfilterAll(std::uint8_t* data, std::size_t rowbytes, std::int64_t height) {
  const std::uint8_t* prev = nullptr;
  for (std::int64_t y = 0; y < height; ++y) {
    std::uint8_t* row = data + static_cast<std::size_t>(y) * (rowbytes + 1);
#if defined(__SSE2__)
    if (!UnfilterWide<kBpp>(row[0], row + 1, prev, rowbytes)) return false;
#else
    if (!Unfilter<kBpp>(row[0], row + 1, prev, rowbytes)) return false;
#endif
    prev = row + 1;
  }
  return true;
}

// Rows [begin, end) of unfiltered samples to the working raster.
void ConvertRows(const std::uint8_t* data, std::size_t rowbytes, int color_type, int bit_depth,
                 Raster& raster, std::int64_t begin, std::int64_t end) {
  const std::size_t width = static_cast<std::size_t>(raster.width);
  for (std::int64_t y = begin; y < end; ++y) {
    const std::uint8_t* s = data + static_cast<std::size_t>(y) * (rowbytes + 1) + 1;
    std::uint8_t* d = raster.row(y);
    if (bit_depth == 8 && color_type == PNG_COLOR_TYPE_RGBA) {
      for (std::size_t x = 0; x < width; ++x, s += 4, d += 4) {
        const std::uint32_t a = s[3];
        if (a == 255) {
          std::memcpy(d, s, 4);
          continue;
        }
        for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>((s[c] * 257u * a / 255u) >> 8);
        d[3] = static_cast<std::uint8_t>(a);
      }
    } else if (bit_depth == 8) {
      for (std::size_t x = 0; x < width; ++x, s += 3, d += 4) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = 255;
      }
    } else if (color_type == PNG_COLOR_TYPE_RGBA) {
      for (std::size_t x = 0; x < width; ++x, s += 8, d += 4) {
        const std::uint32_t a = (std::uint32_t{s[6]} << 8) | s[7];
        for (int c = 0; c < 3; ++c) {
          const std::uint32_t v = (std::uint32_t{s[2 * c]} << 8) | s[2 * c + 1];
          d[c] = static_cast<std::uint8_t>((v * a / 65535u) >> 8);
        }
        d[3] = static_cast<std::uint8_t>(a >> 8);
      }
    } else {
      for (std::size_t x = 0; x < width; ++x, s += 6, d += 4) {
        d[0] = s[0];
        d[1] = s[2];
        d[2] = s[4];
        d[3] = 255;
      }
    }
  }
}

enum class Fast { kDecoded, kDeclined, kRefused };

// Decodes `data` when it is a layout and a file this path is sure of.
Fast DecodeWholeBuffer(std::string_view data, const SizeCheck& check, WorkerPool& pool,
                       Result<Raster>* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t size = data.size();
  std::size_t at = 8;
  // IHDR first, with a good CRC.
  if (size < at + 8 + 13 + 4 || Be32(p + at) != 13 || std::memcmp(p + at + 4, "IHDR", 4) != 0) {
    return Fast::kDeclined;
  }
  if (libdeflate_crc32(0, p + at + 4, 17) != Be32(p + at + 21)) return Fast::kDeclined;
  const unsigned char* ihdr = p + at + 8;
  const std::uint32_t width = Be32(ihdr), height = Be32(ihdr + 4);
  const int bit_depth = ihdr[8], color_type = ihdr[9];
  if (width == 0 || height == 0 || width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX ||
      (bit_depth != 8 && bit_depth != 16) ||
      (color_type != PNG_COLOR_TYPE_RGB && color_type != PNG_COLOR_TYPE_RGBA) || ihdr[10] != 0 ||
      ihdr[11] != 0 || ihdr[12] != 0) {
    return Fast::kDeclined;
  }
  at += 25;
  // The chunks up to IEND: IDATs in one run, no PLTE or tRNS, no other
  // critical chunk; ancillary chunks are skipped as libpng skips them.
  std::vector<std::pair<const unsigned char*, std::size_t>> idats;
  std::size_t idat_bytes = 0;
  bool idat_run_over = false;
  for (;;) {
    if (size - at < 12) return Fast::kDeclined;
    const std::uint32_t length = Be32(p + at);
    if (length > PNG_UINT_31_MAX || size - at - 12 < length) return Fast::kDeclined;
    const unsigned char* type = p + at + 4;
    const bool critical = (type[0] & 0x20) == 0;
    const bool idat = std::memcmp(type, "IDAT", 4) == 0;
    const bool iend = std::memcmp(type, "IEND", 4) == 0;
    if (critical && libdeflate_crc32(0, type, length + 4) != Be32(type + 4 + length)) {
      return Fast::kDeclined;
    }
    if (idat) {
      if (idat_run_over) return Fast::kDeclined;
      idats.emplace_back(type + 4, length);
      idat_bytes += length;
    } else {
      if (!idats.empty()) idat_run_over = true;
      if (iend) break;
      if (critical || std::memcmp(type, "tRNS", 4) == 0) return Fast::kDeclined;
    }
    at += 12 + length;
  }
  if (idats.empty()) return Fast::kDeclined;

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
  bool unfiltered = false;
  switch (bpp) {
    case 3:
      unfiltered = UnfilterAll<3>(inflated.get(), rowbytes, height);
      break;
    case 4:
      unfiltered = UnfilterAll<4>(inflated.get(), rowbytes, height);
      break;
    case 6:
      unfiltered = UnfilterAll<6>(inflated.get(), rowbytes, height);
      break;
    default:
      unfiltered = UnfilterAll<8>(inflated.get(), rowbytes, height);
      break;
  }
  if (!unfiltered) return Fast::kDeclined;

  Raster raster = Raster::Allocate(width, height);
  const std::int64_t bands = std::min<std::int64_t>(height, 4 * pool.size());
  const std::int64_t per_band = (static_cast<std::int64_t>(height) + bands - 1) / bands;
  pool.ParallelFor(static_cast<std::size_t>(bands), [&](std::size_t i) {
    const std::int64_t begin = static_cast<std::int64_t>(i) * per_band;
    const std::int64_t end = std::min<std::int64_t>(begin + per_band, height);
    if (begin < end)
      ConvertRows(inflated.get(), rowbytes, color_type, bit_depth, raster, begin, end);
  });
  *out = std::move(raster);
  return Fast::kDecoded;
}

// Filters one row (`bpp` bytes a pixel) into `out` with the filter type
// whose bytes, taken as signed, have the smallest sum of magnitudes: the
// usual heuristic, which keeps deflate's work down.
void FilterRow(const std::uint8_t* row, const std::uint8_t* prev, std::size_t n, std::size_t bpp,
               std::uint8_t* out, std::vector<std::uint8_t>& scratch) {
  scratch.resize(5 * n);
  std::uint8_t* d[5];
  for (int f = 0; f < 5; ++f) d[f] = scratch.data() + f * n;
  const std::size_t left = std::min(bpp, n);
  std::memcpy(d[0], row, n);
  for (std::size_t i = 0; i < left; ++i) d[1][i] = row[i];
  for (std::size_t i = left; i < n; ++i) d[1][i] = static_cast<std::uint8_t>(row[i] - row[i - bpp]);
  int candidates = 2;
  if (prev != nullptr) {  // without a row above, Up and Paeth are None and Sub
    candidates = 5;
    for (std::size_t i = 0; i < n; ++i) d[2][i] = static_cast<std::uint8_t>(row[i] - prev[i]);
    for (std::size_t i = 0; i < left; ++i) {
      d[3][i] = static_cast<std::uint8_t>(row[i] - (prev[i] >> 1));
      d[4][i] = static_cast<std::uint8_t>(row[i] - prev[i]);
    }
    for (std::size_t i = left; i < n; ++i) {
      d[3][i] = static_cast<std::uint8_t>(row[i] - ((row[i - bpp] + prev[i]) >> 1));
      d[4][i] = static_cast<std::uint8_t>(row[i] - Paeth(row[i - bpp], prev[i], prev[i - bpp]));
    }
  } else {
    for (std::size_t i = 0; i < left; ++i) d[3][i] = row[i];
    for (std::size_t i = left; i < n; ++i)
      d[3][i] = static_cast<std::uint8_t>(row[i] - (row[i - bpp] >> 1));
    candidates = 4;
    std::memcpy(d[2], row, n);  // Up without a row above is None
  }
  std::uint64_t best_cost = ~std::uint64_t{0};
  int best = 0;
  for (int f = 0; f < candidates; ++f) {
    if (prev == nullptr && f == 2) continue;
    std::uint64_t cost = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t v = d[f][i];
      cost += v < 128 ? v : 256 - v;
    }
    if (cost < best_cost) {
      best_cost = cost;
      best = f;
    }
  }
  out[0] = static_cast<std::uint8_t>(best);
  std::memcpy(out + 1, d[best], n);
}

void AppendChunk(std::string& out, const char* type, const std::uint8_t* data, std::size_t length) {
  PutBe32(out, static_cast<std::uint32_t>(length));
  const std::size_t start = out.size();
  out.append(type, 4);
  out.append(reinterpret_cast<const char*>(data), length);
  PutBe32(out, libdeflate_crc32(0, out.data() + start, length + 4));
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
    PngRowFromRaster(raster.row(y), width, opaque, row);
    FilterRow(row, y > 0 ? rows[(y + 1) % 2].data() : nullptr, rowbytes, bpp,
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

  constexpr std::size_t kIdatBytes = 32768;
  std::string out;
  out.reserve(8 + 25 + stream_bytes + 12 * (stream_bytes / kIdatBytes + 1) + 12);
  out.append("\x89PNG\r\n\x1a\n", 8);
  std::uint8_t ihdr[13] = {};
  for (int i = 0; i < 4; ++i) {
    ihdr[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(raster.width) >> (24 - 8 * i));
    ihdr[4 + i] =
        static_cast<std::uint8_t>(static_cast<std::uint32_t>(raster.height) >> (24 - 8 * i));
  }
  ihdr[8] = 8;
  ihdr[9] = opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA;
  AppendChunk(out, "IHDR", ihdr, sizeof(ihdr));
  for (std::size_t at = 0; at < stream_bytes; at += kIdatBytes) {
    AppendChunk(out, "IDAT", stream.get() + at, std::min(kIdatBytes, stream_bytes - at));
  }
  AppendChunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace

Result<Raster> DecodePng(std::string_view data, const SizeCheck& check, WorkerPool& pool) {
  if (whole_buffer_enabled) {
    Result<Raster> fast = Error{""};
    bool checked = false;
    const SizeCheck once = [&](std::int64_t w, std::int64_t h) {
      checked = true;
      return check(w, h);
    };
    if (DecodeWholeBuffer(data, once, pool, &fast) != Fast::kDeclined) return fast;
    // Declined after the size was checked (and a share of the budget, say,
    // taken): libpng decodes it without asking again.
    if (checked)
      return DecodeWithLibpng(data, [](std::int64_t, std::int64_t) { return Status::Ok(); });
  }
  return DecodeWithLibpng(data, check);
}

Result<Raster> DecodeWithLibpng(std::string_view data, const SizeCheck& check) {
  PngContext ctx;
  ctx.data = reinterpret_cast<const unsigned char*>(data.data());
  ctx.size = data.size();
  PngReader reader(&ctx);

  PngHeader header;
  if (!ReadHeader(reader.png(), reader.info(), &header)) return PngError(ctx);
  const std::int64_t width = header.width;
  const std::int64_t height = header.height;
  if (Status s = check(width, height); !s) return s.error();

  std::size_t rowbytes = 0;
  if (!SetRgbaTransforms(reader.png(), reader.info(), header, &rowbytes)) return PngError(ctx);
  const std::size_t bytes_per_pixel = header.bit_depth == 16 ? 8 : 4;
  if (rowbytes != static_cast<std::size_t>(width) * bytes_per_pixel) {
    return Error{"png: unexpected row layout"};
  }

  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(count * bytes_per_pixel);
  std::vector<png_bytep> rows(static_cast<std::size_t>(height));
  for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = buffer.get() + y * rowbytes;
  if (!ReadRows(reader.png(), rows.data())) return PngError(ctx);

  Raster raster;
  raster.width = width;
  raster.height = height;
  raster.pixels = std::move(buffer);
  if (header.bit_depth == 16) {
    PremultiplyAndNarrow16(raster.pixels.get(), count);
  } else if ((header.color_type & PNG_COLOR_MASK_ALPHA) != 0 || header.has_trns) {
    PremultiplyStraight8(raster);
  }
  return raster;
}

Result<std::string> EncodePng(const Raster& raster) {
  constexpr std::int64_t kLimit = std::int64_t{1} << 32;
  if (raster.width <= 0 || raster.height <= 0 || raster.width >= kLimit ||
      raster.height >= kLimit) {
    return Error{"png: invalid format: invalid image size: " + std::to_string(raster.width) + "x" +
                 std::to_string(raster.height)};
  }
  const bool opaque = IsOpaque(raster);
  if (whole_buffer_enabled && raster.width <= PNG_UINT_31_MAX && raster.height <= PNG_UINT_31_MAX) {
    return EncodeWholeBuffer(raster, opaque);
  }
  std::vector<std::uint8_t> row(static_cast<std::size_t>(raster.width) * (opaque ? 3 : 4));
  std::string out;
  PngContext ctx;
  ctx.out = &out;
  PngWriter writer(&ctx);
  if (!WriteImage(writer.png(), writer.info(), &raster, opaque, row.data())) {
    if (ctx.out_of_memory) throw std::bad_alloc();
    return PngError(ctx);
  }
  return out;
}

}  // namespace qel::codec

namespace qel::codec {

void UseWholeBufferPngForTesting(bool enable) {
  whole_buffer_enabled = enable;
}

}  // namespace qel::codec
