#pragma once

// The libjpeg-turbo adapter both JPEG decodes share: errors turned into
// values, the guarded steps that call into the library, and the library's
// own row-by-row decode. Internal to the JPEG decoder.

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "codec/jpeg_decoder.h"
#include "codec/raster.h"
#include "sys/result.h"

namespace qel::codec {

// libjpeg's error_exit must not return: ours formats the message and longjmps back to
// the setjmp of the guarded step that called into the library. The guarded steps are
// small functions whose locals are trivially destructible, so no destructor is skipped.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Owns a decompressor; destroying one that failed half-way is safe. One
// thread at a time.
class Decompressor {
 public:
  Decompressor();
  ~Decompressor() { jpeg_destroy_decompress(&cinfo_); }
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  j_decompress_ptr cinfo() { return &cinfo_; }
  ErrorManager* err() { return &err_; }
  // The library's last message, after "jpeg: ".
  Error error() const { return Error{std::string("jpeg: ") + err_.message}; }

 private:
  jpeg_decompress_struct cinfo_;
  ErrorManager err_;
};

// Reads the header and checks the size: the part both decodes share. An
// arithmetic-coded file is refused here.
Status Prepare(Decompressor& d, std::string_view data, const SizeCheck& check);

// The guarded steps: each returns false (null) when the library failed; the
// message is then d.error().

// Entropy-decodes the whole file into coefficient arrays, calling the
// progress monitor after every row of blocks.
jvirt_barray_ptr* ReadCoefficients(j_decompress_ptr cinfo, ErrorManager* err);

// Pointers to `rows` rows of blocks of a coefficient array from `first`.
bool AccessBlockRows(j_decompress_ptr cinfo, ErrorManager* err, jvirt_barray_ptr array,
                     JDIMENSION first, JDIMENSION rows, JBLOCKARRAY* out);

// The library decodes a prepared file, the calling thread hands the rows on
// to `sink`, a few at a time, in order. CMYK and YCCK become RGB.
Status DecodeSequentially(Decompressor& d, const RowSink& sink);

}  // namespace qel::codec
