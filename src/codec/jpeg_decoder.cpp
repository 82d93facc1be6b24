#include "codec/jpeg_decoder.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

namespace qel::codec {
namespace {

// libjpeg's error_exit must not return: ours formats the message and longjmps back to
// the setjmp of the guarded step that called into the library. The guarded steps are
// small functions whose locals are trivially destructible, so no destructor is skipped.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void OnErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings about damaged data are the decoder's to smooth over, except running out of
// data: a truncated file is refused rather than padded with grey.
void OnEmitMessage(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) OnErrorExit(cinfo);
}

// Owns a decompressor; destroying one that failed half-way is safe.
class Decompressor {
 public:
  Decompressor() {
    std::memset(&cinfo_, 0, sizeof(cinfo_));
    std::memset(&err_, 0, sizeof(err_));
    cinfo_.err = jpeg_std_error(&err_.pub);
    err_.pub.error_exit = OnErrorExit;
    err_.pub.emit_message = OnEmitMessage;
  }
  ~Decompressor() { jpeg_destroy_decompress(&cinfo_); }
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  j_decompress_ptr cinfo() { return &cinfo_; }
  ErrorManager* err() { return &err_; }
  Error error() const { return Error{std::string("jpeg: ") + err_.message}; }

 private:
  jpeg_decompress_struct cinfo_;
  ErrorManager err_;
};

// Guarded: reads the markers up to the first scan.
bool ReadHeader(j_decompress_ptr cinfo, ErrorManager* err, const unsigned char* data,
                unsigned long size) {
  if (setjmp(err->jump)) return false;
  jpeg_create_decompress(cinfo);
  jpeg_mem_src(cinfo, data, size);
  jpeg_read_header(cinfo, TRUE);
  return true;
}

// Guarded: chooses the output colour space and starts decoding.
bool Start(j_decompress_ptr cinfo, ErrorManager* err) {
  if (setjmp(err->jump)) return false;
  const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(cinfo);
  return true;
}

// Guarded: decodes every scanline and reads up to EOI.
bool ReadRows(j_decompress_ptr cinfo, ErrorManager* err, JSAMPARRAY rows) {
  if (setjmp(err->jump)) return false;
  while (cinfo->output_scanline < cinfo->output_height) {
    jpeg_read_scanlines(cinfo, rows + cinfo->output_scanline,
                        cinfo->output_height - cinfo->output_scanline);
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

// CMYK as libjpeg delivers it to RGB in place. Adobe files store the inks inverted
// (255 means no ink), which is what the product form below expects.
void CmykToRgba(Raster& raster, bool inverted) {
  std::uint8_t* p = raster.pixels.get();
  const std::size_t count = static_cast<std::size_t>(raster.width) * raster.height;
  for (std::size_t i = 0; i < count; ++i, p += 4) {
    std::uint32_t v[4] = {p[0], p[1], p[2], p[3]};
    if (!inverted) {
      for (auto& x : v) x = 255 - x;
    }
    for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((v[c] * v[3] + 127) / 255);
    p[3] = 255;
  }
}

}  // namespace

Result<Raster> DecodeJpeg(std::string_view data, const SizeCheck& check) {
  Decompressor d;
  j_decompress_ptr cinfo = d.cinfo();
  if (!ReadHeader(cinfo, d.err(), reinterpret_cast<const unsigned char*>(data.data()),
                  static_cast<unsigned long>(data.size()))) {
    return d.error();
  }
  if (cinfo->arith_code) return Error{"jpeg: unsupported JPEG feature: arithmetic coding"};
  const std::int64_t width = cinfo->image_width;
  const std::int64_t height = cinfo->image_height;
  if (Status s = check(width, height); !s) return s.error();

  if (!Start(cinfo, d.err())) return d.error();
  if (cinfo->output_components != 4 || cinfo->output_width != width ||
      cinfo->output_height != height) {
    return Error{"jpeg: unexpected output layout"};
  }
  Raster raster = Raster::Allocate(width, height);
  std::vector<JSAMPROW> rows(static_cast<std::size_t>(height));
  for (std::int64_t y = 0; y < height; ++y) rows[y] = raster.row(y);
  if (!ReadRows(cinfo, d.err(), rows.data())) return d.error();
  if (cinfo->out_color_space == JCS_CMYK) CmykToRgba(raster, cinfo->saw_Adobe_marker);
  return raster;
}

}  // namespace qel::codec
