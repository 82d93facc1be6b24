/*
 * Writes and reads small PNG and JPEG pictures in memory, and splits both formats into their
 * chunks or segments so that tests can look at or rebuild the raw file. The writers take a plain
 * struct of samples and settings and return the file as a string; the readers return sizes and
 * pixels. Errors inside a codec are reported as test failures and jump back to the calling
 * function, which frees the codec state and returns an empty result.
 */
#pragma once

// Test pictures made and read with the real codecs (libpng, libjpeg-turbo).

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

namespace qel::testing {

// A PNG to write: `samples` holds width × height × channels values, row by row, each
// below 2^bit_depth (palette indices for palette images).
struct PngPicture {
  int width = 0;
  int height = 0;
  int bit_depth = 8;
  int color_type = 2;  // PNG_COLOR_TYPE_*
  bool interlaced = false;
  // Values are 16 bits wide so that one type serves all bit depths; WritePng packs them.
  std::vector<std::uint16_t> samples;
  std::vector<std::uint8_t> palette;        // R, G, B per entry
  std::vector<std::uint8_t> palette_alpha;  // tRNS for palette images
  bool has_key = false;                     // tRNS colour key for grey and truecolour images
  std::uint16_t key[3] = {0, 0, 0};         // grey in key[0]; R, G, B otherwise
  int filters = 0;                          // PNG_FILTER_* mask; 0 leaves libpng's choice
};

// Values per pixel as stored in the file, so a palette image counts one, its index.
inline int Channels(int color_type);
inline std::string WritePng(const PngPicture& picture);

// An 8-bit RGB(A) PNG decoded as stored: RGBA with alpha 255 added for colour type 2.
struct DecodedPng {
  // All zero and empty after a failed read.
  int width = 0;
  int height = 0;
  int bit_depth = 0;
  int color_type = 0;
  int interlace = 0;
  std::vector<std::uint8_t> rgba;
};
inline DecodedPng ReadPng(std::string_view png);

// Length and CRC are not kept: PngChunks checks them, and AssemblePng computes them anew from the
// data.
struct PngChunk {
  std::string type;
  std::string data;
};
// The chunks after the signature; fails the test on a bad CRC or a short file.
inline std::vector<PngChunk> PngChunks(std::string_view png);
// A file of signature, the given chunks with correct lengths and CRCs.
inline std::string AssemblePng(const std::vector<PngChunk>& chunks);
// Gives the 13 data bytes of an IHDR chunk, without length, type or CRC, for use as PngChunk data.
inline std::string Ihdr(std::uint32_t width, std::uint32_t height, int bit_depth, int color_type);

// A JPEG written by libjpeg from `pixels` (width × height × components bytes) in
// `color_space` (a J_COLOR_SPACE value), with an Exif APP1 segment when asked.
struct JpegPicture {
  int width = 0;
  int height = 0;
  int components = 3;
  int color_space = 2;  // JCS_RGB
  bool progressive = false;
  bool arithmetic = false;
  bool exif = false;
  // 2 and 2 store the colour components at half the width and height; 1 and 1 store them in full.
  // Used just when the file gets three components.
  int luma_h = 2, luma_v = 2;  // sampling of the first of three components
  std::vector<std::uint8_t> pixels;
};
inline std::string WriteJpeg(const JpegPicture& picture);

// A progressive grey JPEG of a flat side x side picture whose last scan (an
// AC refinement that carries next to nothing) is repeated until the file
// holds `scans` scans: a few bytes of file for every pass a decoder makes
// over all blocks of the picture.
inline std::string ScanBombJpeg(int side, int scans);
// The scans (SOS markers) of a JPEG; entropy-coded data never holds FF DA.
inline int CountScans(std::string_view jpeg);

struct JpegSegment {
  std::uint8_t marker;
  std::string data;  // without marker and length
};
// Segments from SOI up to and including SOS, then EOI if the file ends with it.
inline std::vector<JpegSegment> JpegSegments(std::string_view jpeg);

// components is the count stored in the file, while rgb holds three bytes per pixel even for a
// grey picture.
struct DecodedJpeg {
  int width = 0;
  int height = 0;
  int components = 0;
  std::vector<std::uint8_t> rgb;
};
inline DecodedJpeg ReadJpeg(std::string_view jpeg);

// Deterministic noise in 0 .. limit-1.
class Noise {
 public:
  // The same seed gives the same sequence, so a failing picture comes back on the next run.
  explicit Noise(std::uint32_t seed) : state_(seed) {}
  std::uint32_t Next(std::uint32_t limit) {
    state_ = state_ * 1664525u + 1013904223u;
    // Drops the low 8 bits, which repeat quickly in this kind of generator, and scales the other
    // 24 to the limit. With limit 256 a value of 0x800000 gives 128. The factor is below 2^24, so
    // the result stays below the limit, and the 64-bit product cannot overflow.
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(state_ >> 8) * limit) >> 24);
  }

 private:
  std::uint32_t state_;
};

// ---- implementation ----

inline int Channels(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
      return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    default:
      return 4;
  }
}

namespace detail {

// libpng does not allow its error handler to return, so this ends with a jump to the setjmp in
// WritePng or ReadPng.
inline void PngFail(png_structp png, png_const_charp message) {
  ADD_FAILURE() << "libpng: " << message;
  png_longjmp(png, 1);
}

inline void PngAppend(png_structp png, png_bytep data, std::size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}

// pos never passes the end of data, because PngTake checks the remaining length before it moves
// on.
struct PngSource {
  std::string_view data;
  std::size_t pos = 0;
};

inline void PngTake(png_structp png, png_bytep out, std::size_t length) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  // png_error does not return, so the copy below runs only when enough bytes are left.
  if (src->data.size() - src->pos < length) png_error(png, "short file");
  std::memcpy(out, src->data.data() + src->pos, length);
  src->pos += length;
}

// Needs four bytes from `at` on. Each goes through an unsigned type first, as a plain char of 0xff
// may be negative and would spread ones over the higher bits.
inline std::uint32_t Be32(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<std::uint8_t>(b[at])} << 24) |
         (std::uint32_t{static_cast<std::uint8_t>(b[at + 1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(b[at + 2])} << 8) |
         std::uint32_t{static_cast<std::uint8_t>(b[at + 3])};
}

inline void PutBe32(std::string& out, std::uint32_t v) {
  // The cast keeps the low 8 bits of each shift: 258 is written as 0, 0, 1, 2.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

struct JpegFailure {
  // Must stay the first member: libjpeg knows only this part, and JpegFail casts its address back
  // to the whole struct.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// Replaces libjpeg's own handler, which would end the process. The jump buffer must have been set
// by then, so callers run setjmp before they create the codec object.
inline void JpegFail(j_common_ptr cinfo) {
  char message[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, message);
  ADD_FAILURE() << "libjpeg: " << message;
  std::longjmp(reinterpret_cast<JpegFailure*>(cinfo->err)->jump, 1);
}

}  // namespace detail

// Packs the samples into PNG rows first, then hands the rows to libpng. The samples must number
// width × height × channels, as the reads are not checked.
inline std::string WritePng(const PngPicture& picture) {
  const int channels = Channels(picture.color_type);
  // Rows begin on a whole byte, so the bit count is rounded up: 37 one-bit pixels take (37 + 7) /
  // 8 = 5 bytes.
  const std::size_t row_bytes =
      (static_cast<std::size_t>(picture.width) * channels * picture.bit_depth + 7) / 8;
  // Starts at zero because samples smaller than a byte are or-ed into place.
  std::vector<std::uint8_t> rows(row_bytes * picture.height, 0);
  for (int y = 0; y < picture.height; ++y) {
    std::uint8_t* row = rows.data() + y * row_bytes;
    for (int i = 0; i < picture.width * channels; ++i) {
      const std::uint32_t v =
          picture.samples[static_cast<std::size_t>(y) * picture.width * channels + i];
      if (picture.bit_depth == 16) {
        // PNG stores 16-bit samples with the high byte first.
        row[2 * i] = static_cast<std::uint8_t>(v >> 8);
        row[2 * i + 1] = static_cast<std::uint8_t>(v);
      } else if (picture.bit_depth == 8) {
        row[i] = static_cast<std::uint8_t>(v);
      } else {
        const int per_byte = 8 / picture.bit_depth;
        // The leftmost pixel takes the highest bits. At depth 2 the sample i = 5 goes to byte 1
        // with shift 8 - 2 × 2 = 4.
        const int shift = 8 - picture.bit_depth * (i % per_byte + 1);
        row[i / per_byte] |= static_cast<std::uint8_t>(v << shift);
      }
    }
  }
  std::vector<png_color> palette;
  // Adding 2 to the index, rather than subtracting it from the size, keeps an empty palette from
  // wrapping round.
  for (std::size_t i = 0; i + 2 < picture.palette.size(); i += 3) {
    palette.push_back(
        png_color{picture.palette[i], picture.palette[i + 1], picture.palette[i + 2]});
  }
  png_color_16 key{};
  // Grey and red both come from key[0]; libpng uses the fields that fit the colour type.
  key.gray = picture.key[0];
  key.red = picture.key[0];
  key.green = picture.key[1];
  key.blue = picture.key[2];
  std::string out;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, detail::PngFail, nullptr);
  png_infop info = png_create_info_struct(png);
  // The vectors and the output string are made above this point, so a jump back skips none of
  // their constructors or destructors.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, detail::PngAppend, nullptr);
  png_set_IHDR(png, info, picture.width, picture.height, picture.bit_depth, picture.color_type,
               picture.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Palette and transparency have to be set before png_write_info, which writes their chunks.
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  if (!picture.palette_alpha.empty()) {
    png_set_tRNS(png, info, picture.palette_alpha.data(),
                 static_cast<int>(picture.palette_alpha.size()), nullptr);
  } else if (picture.has_key) {
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  if (picture.filters != 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, picture.filters);
  png_write_info(png, info);
  // Gives 7 passes for an interlaced picture and 1 otherwise. Full rows are passed in every time,
  // and libpng picks the pixels that belong to the pass.
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < picture.height; ++y) png_write_row(png, rows.data() + y * row_bytes);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

inline DecodedPng ReadPng(std::string_view file) {
  DecodedPng d;
  detail::PngSource src{file};
  // Declared before setjmp so that it is still destroyed properly when an error jumps back.
  std::vector<png_bytep> rows;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, detail::PngFail, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return {};
  }
  png_set_read_fn(png, &src, detail::PngTake);
  png_read_info(png, info);
  d.width = static_cast<int>(png_get_image_width(png, info));
  d.height = static_cast<int>(png_get_image_height(png, info));
  d.bit_depth = png_get_bit_depth(png, info);
  d.color_type = png_get_color_type(png, info);
  d.interlace = png_get_interlace_type(png, info);
  EXPECT_EQ(d.bit_depth, 8);
  // Adds the alpha byte after R, G and B, which gives both colour types the same four-byte layout.
  if (d.color_type == PNG_COLOR_TYPE_RGB) png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  // Makes the row size below reflect the added byte; before this call it would still be three
  // bytes per pixel for RGB.
  png_read_update_info(png, info);
  EXPECT_EQ(png_get_rowbytes(png, info), static_cast<std::size_t>(d.width) * 4);
  d.rgba.resize(static_cast<std::size_t>(d.width) * d.height * 4);
  // The row pointers lead into d.rgba, which therefore must not be resized between here and the
  // read.
  rows.resize(d.height);
  for (int y = 0; y < d.height; ++y)
    rows[y] = d.rgba.data() + static_cast<std::size_t>(y) * d.width * 4;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return d;
}

inline std::vector<PngChunk> PngChunks(std::string_view png) {
  std::vector<PngChunk> chunks;
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  std::size_t at = 8;
  while (at < png.size()) {
    // 12 bytes is the smallest chunk: length, type and CRC of four bytes each, with no data.
    if (png.size() - at < 12) {
      ADD_FAILURE() << "short chunk at " << at;
      break;
    }
    const std::uint32_t length = detail::Be32(png, at);
    // Compares with what is left instead of adding to `at`; the check above keeps the subtraction
    // from going below zero.
    if (png.size() - at - 12 < length) {
      ADD_FAILURE() << "chunk overruns the file at " << at;
      break;
    }
    PngChunk chunk{std::string(png.substr(at + 4, 4)), std::string(png.substr(at + 8, length))};
    // The CRC covers the type and the data but not the length field, hence the start at 4 and the
    // 4 extra bytes.
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), length + 4);
    EXPECT_EQ(crc, detail::Be32(png, at + 8 + length)) << "CRC of " << chunk.type;
    chunks.push_back(std::move(chunk));
    // An IHDR of 13 data bytes moves on by 25, from 8 to 33.
    at += 12 + length;
  }
  return chunks;
}

// The reverse of PngChunks. Neither order, types nor contents are checked, so a test can build
// files that libpng itself would not write.
inline std::string AssemblePng(const std::vector<PngChunk>& chunks) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  for (const PngChunk& c : chunks) {
    detail::PutBe32(out, static_cast<std::uint32_t>(c.data.size()));
    const std::string body = c.type + c.data;
    out += body;
    detail::PutBe32(out, static_cast<std::uint32_t>(
                             crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  }
  return out;
}

inline std::string Ihdr(std::uint32_t width, std::uint32_t height, int bit_depth, int color_type) {
  std::string d;
  detail::PutBe32(d, width);
  detail::PutBe32(d, height);
  d.push_back(static_cast<char>(bit_depth));
  d.push_back(static_cast<char>(color_type));
  // Compression, filter and interlace method, all zero, so the header describes a picture without
  // interlacing.
  d.append(3, '\0');
  return d;
}

inline std::string WriteJpeg(const JpegPicture& picture) {
  jpeg_compress_struct cinfo;
  detail::JpegFailure err;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  std::string out;
  // Zeroed before the error handler is set, since it would wipe that, and before setjmp, so that
  // the destroy call finds null pointers if creation fails.
  std::memset(&cinfo, 0, sizeof(cinfo));
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = detail::JpegFail;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return {};
  }
  jpeg_create_compress(&cinfo);
  // With a null buffer libjpeg allocates one itself and leaves it to the caller to free.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = picture.width;
  cinfo.image_height = picture.height;
  cinfo.input_components = picture.components;
  cinfo.in_color_space = static_cast<J_COLOR_SPACE>(picture.color_space);
  // Derives the stored colour space from in_color_space, so that has to be set first. It also
  // resets sampling and scans, so those are changed afterwards.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 95, TRUE);
  if (cinfo.num_components == 3) {
    cinfo.comp_info[0].h_samp_factor = picture.luma_h;
    cinfo.comp_info[0].v_samp_factor = picture.luma_v;
  }
  if (picture.progressive) jpeg_simple_progression(&cinfo);
  cinfo.arith_code = picture.arithmetic ? TRUE : FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  if (picture.exif) {
    // Exif header with one IFD entry: orientation (0x0112) = 6, rotate 90.
    static const unsigned char kExif[] = {'E', 'x', 'i', 'f', 0, 0,    'M',  'M', 0, 42, 0,
                                          0,   0,   8,   0,   1, 0x01, 0x12, 0,   3, 0,  0,
                                          0,   1,   0,   6,   0, 0,    0,    0,   0, 0};
    // Extra markers are accepted only between the start of compression and the first row.
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, kExif, sizeof(kExif));
  }
  const std::size_t stride = static_cast<std::size_t>(picture.width) * picture.components;
  while (cinfo.next_scanline < cinfo.image_height) {
    // The cast is for the interface alone, which takes non-const rows; the compressor reads them.
    JSAMPROW row = const_cast<JSAMPROW>(picture.pixels.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  // Copied after the finish call, which writes the last bytes and sets the final size.
  out.assign(reinterpret_cast<char*>(buffer), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

inline int CountScans(std::string_view jpeg) {
  int scans = 0;
  for (std::size_t at = jpeg.find("\xff\xda"); at != std::string_view::npos;
       at = jpeg.find("\xff\xda", at + 2))
    ++scans;
  return scans;
}

inline std::string ScanBombJpeg(int side, int scans) {
  JpegPicture flat;
  flat.width = flat.height = side;
  flat.components = 1;
  flat.color_space = 1;  // JCS_GRAYSCALE
  flat.progressive = true;
  flat.pixels.assign(static_cast<std::size_t>(side) * side, 128);
  const std::string base = WriteJpeg(flat);
  // The last scan runs from this marker to the end-of-image marker, the final two bytes of the
  // file.
  const std::size_t last = base.rfind("\xff\xda");
  const std::string scan = base.substr(last, base.size() - 2 - last);
  std::string bomb = base.substr(0, base.size() - 2);
  // Counts from the scans already there: if the base holds 6 and 10 are wanted, four copies are
  // added. A wish for no more than the base has adds none.
  for (int i = CountScans(base); i < scans; ++i) bomb += scan;
  return bomb + "\xff\xd9";
}

inline std::vector<JpegSegment> JpegSegments(std::string_view jpeg) {
  std::vector<JpegSegment> segments;
  if (jpeg.size() < 2 || static_cast<std::uint8_t>(jpeg[0]) != 0xFF ||
      static_cast<std::uint8_t>(jpeg[1]) != 0xD8) {
    ADD_FAILURE() << "no SOI";
    return segments;
  }
  segments.push_back({0xD8, ""});
  std::size_t at = 2;
  while (at + 4 <= jpeg.size()) {
    EXPECT_EQ(static_cast<std::uint8_t>(jpeg[at]), 0xFF) << "marker expected at " << at;
    const auto marker = static_cast<std::uint8_t>(jpeg[at + 1]);
    if (marker == 0xD9) break;
    // The length includes its own two bytes but not the marker. A length of 16 means 14 bytes of
    // data and a step of 18.
    const std::size_t length =
        (static_cast<std::uint8_t>(jpeg[at + 2]) << 8) | static_cast<std::uint8_t>(jpeg[at + 3]);
    segments.push_back({marker, std::string(jpeg.substr(at + 4, length - 2))});
    at += 2 + length;
    // What follows this header is entropy-coded data without lengths, so the walk cannot go on.
    if (marker == 0xDA) break;
  }
  // Looks at the last two bytes of the file directly, as the walk normally stops before it gets
  // there.
  if (jpeg.size() >= 2 && jpeg.substr(jpeg.size() - 2) == std::string_view("\xff\xd9", 2)) {
    segments.push_back({0xD9, ""});
  }
  return segments;
}

inline DecodedJpeg ReadJpeg(std::string_view jpeg) {
  DecodedJpeg d;
  jpeg_decompress_struct cinfo;
  detail::JpegFailure err;
  std::memset(&cinfo, 0, sizeof(cinfo));
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = detail::JpegFail;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return {};
  }
  jpeg_create_decompress(&cinfo);
  // The data is read in place, so the caller's bytes must last until decoding ends.
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&cinfo, TRUE);
  d.components = cinfo.num_components;
  // Set after the header is read, which picks a default, and before decompression starts, which
  // fixes the output format.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  d.width = static_cast<int>(cinfo.output_width);
  d.height = static_cast<int>(cinfo.output_height);
  d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    // The library advances output_scanline with each row, so it serves as both loop counter and
    // row index.
    JSAMPROW row = d.rgb.data() + static_cast<std::size_t>(cinfo.output_scanline) * d.width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return d;
}

}  // namespace qel::testing
