#include "codec/jpeg_libjpeg.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace qel::codec {
namespace {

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

// Guarded: decodes the next scanlines, up to `count`, into `rows`.
bool ReadRows(j_decompress_ptr cinfo, ErrorManager* err, JSAMPARRAY rows, JDIMENSION count) {
  if (setjmp(err->jump)) return false;
  JDIMENSION done = 0;
  while (done < count) done += jpeg_read_scanlines(cinfo, rows + done, count - done);
  return true;
}

// Guarded: reads up to EOI.
bool Finish(j_decompress_ptr cinfo, ErrorManager* err) {
  if (setjmp(err->jump)) return false;
  jpeg_finish_decompress(cinfo);
  return true;
}

// CMYK as libjpeg delivers it to RGB in place. Adobe files store the inks inverted
// (255 means no ink), which is what the product form below expects.
void CmykToRgba(std::uint8_t* p, std::size_t count, bool inverted) {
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

Decompressor::Decompressor() {
  std::memset(&cinfo_, 0, sizeof(cinfo_));
  std::memset(&err_, 0, sizeof(err_));
  cinfo_.err = jpeg_std_error(&err_.pub);
  err_.pub.error_exit = OnErrorExit;
  err_.pub.emit_message = OnEmitMessage;
}

Status Prepare(Decompressor& d, std::string_view data, const SizeCheck& check) {
  j_decompress_ptr cinfo = d.cinfo();
  if (!ReadHeader(cinfo, d.err(), reinterpret_cast<const unsigned char*>(data.data()),
                  static_cast<unsigned long>(data.size()))) {
    return d.error();
  }
  if (cinfo->arith_code) return Error{"jpeg: unsupported JPEG feature: arithmetic coding"};
  return check(cinfo->image_width, cinfo->image_height);
}

jvirt_barray_ptr* ReadCoefficients(j_decompress_ptr cinfo, ErrorManager* err) {
  if (setjmp(err->jump)) return nullptr;
  return jpeg_read_coefficients(cinfo);
}

bool AccessBlockRows(j_decompress_ptr cinfo, ErrorManager* err, jvirt_barray_ptr array,
                     JDIMENSION first, JDIMENSION rows, JBLOCKARRAY* out) {
  if (setjmp(err->jump)) return false;
  *out = (*cinfo->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(cinfo), array, first,
                                           rows, FALSE);
  return true;
}

Status DecodeSequentially(Decompressor& d, const RowSink& sink) {
  j_decompress_ptr cinfo = d.cinfo();
  if (!Start(cinfo, d.err())) return d.error();
  const std::int64_t width = cinfo->image_width;
  const std::int64_t height = cinfo->image_height;
  if (cinfo->output_components != 4 || cinfo->output_width != width ||
      cinfo->output_height != height) {
    return Error{"jpeg: unexpected output layout"};
  }
  constexpr std::int64_t kRows = 16;
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  const std::int64_t band = std::min(kRows, height);
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(stride * band);
  JSAMPROW rows[kRows];
  for (std::int64_t r = 0; r < band; ++r) rows[r] = buffer.get() + r * stride;
  const bool cmyk = cinfo->out_color_space == JCS_CMYK;
  for (std::int64_t y = 0; y < height; y += band) {
    const auto count = static_cast<JDIMENSION>(std::min(band, height - y));
    if (!ReadRows(cinfo, d.err(), rows, count)) return d.error();
    if (cmyk)
      CmykToRgba(buffer.get(), static_cast<std::size_t>(width) * count, cinfo->saw_Adobe_marker);
    sink(y, count, buffer.get(), stride);
  }
  if (!Finish(cinfo, d.err())) return d.error();
  return Status::Ok();
}

}  // namespace qel::codec
