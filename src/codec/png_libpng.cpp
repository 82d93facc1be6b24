// DecodeWithLibpng and EncodeWithLibpng: libpng behind the codec's interface.

#include <png.h>
#include <zlib.h>

#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "codec/png_chunks.h"
#include "codec/png_codec.h"
#include "codec/png_pixels.h"

namespace qel::codec {
namespace {

using png::IsOpaque;
using png::PngRowFromRaster;
using png::PremultiplyAndNarrow16;
using png::PremultiplyStraight8;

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

}  // namespace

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

Result<std::string> EncodeWithLibpng(const Raster& raster) {
  if (Status s = png::CheckEncodableSize(raster); !s) return s.error();
  const bool opaque = IsOpaque(raster);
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
