// Writes the seed corpora of the fuzz harnesses, taken from the cases the unit
// tests use: make_seeds <dir> fills <dir>/<harness>/.

#include <png.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

namespace {

// Makes just the last level of `dir`, so its parent must exist; main creates the root first. The
// result of mkdir is ignored because each corpus calls this many times on the same folder. A file
// of the same name is replaced, so a rerun refreshes the seeds in place.
void Write(const std::string& dir, const std::string& name, const std::string& bytes) {
  ::mkdir(dir.c_str(), 0755);
  // Binary mode and a std::string keep zero bytes and line breaks exactly as built, which the
  // binary corpora depend on.
  std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
}

// libpng's output callback. The io pointer is the `out` string that Png hands to png_set_write_fn,
// so each piece the encoder emits is appended there and the string must outlive the writes.
void OnWrite(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}

// A small PNG of the given colour type and depth, with a gradient in it.
std::string Png(int width, int height, int color_type, int depth, bool interlaced, bool trns) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // An error in a libpng call below jumps back here. The caller then gets an empty string, and the
  // seed holds only its leading byte.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, OnWrite, nullptr);
  png_set_IHDR(png, info, width, height, depth, color_type,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Sixteen entries, enough for each index the gradient makes for a palette image. Alpha runs from
  // 0 for entry 0 to 15 * 17 = 255 for the last, so the palette goes from fully transparent to
  // opaque.
  std::vector<png_color> palette(16);
  std::vector<png_byte> alphas(16);
  for (int i = 0; i < 16; ++i) {
    palette[i] = {static_cast<png_byte>(i * 16), static_cast<png_byte>(255 - i * 16), 128};
    alphas[i] = static_cast<png_byte>(i * 17);
  }
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette.data(), 16);
  if (trns && color_type == PNG_COLOR_TYPE_PALETTE)
    png_set_tRNS(png, info, alphas.data(), 16, nullptr);
  // Fields are index, red, green, blue, grey. The grey value 10 also fits the 4-bit case, whose
  // samples stop at 15.
  png_color_16 key{0, 10, 20, 30, 10};
  if (trns && (color_type == PNG_COLOR_TYPE_RGB || color_type == PNG_COLOR_TYPE_GRAY))
    png_set_tRNS(png, info, nullptr, 0, &key);
  // Writes the header chunks, so the palette and transparency must be set before this call.
  png_write_info(png, info);
  const int channels = color_type == PNG_COLOR_TYPE_RGB          ? 3
                       : color_type == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                       : color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                 : 1;
  // Palette samples are indexes and stay within the 16 entries even at depth 8; other types use
  // the full range of the depth, such as 255 for 8 bits.
  const int max = color_type == PNG_COLOR_TYPE_PALETTE ? 15 : (1 << depth) - 1;
  // Rounds up to whole bytes: 9 grey pixels of 1 bit give (9 + 7) / 8 = 2 bytes, the second
  // holding a single pixel.
  const int bytes_per_row = (width * channels * depth + 7) / 8;
  // Rows start zeroed, which the packing of samples under 8 bits relies on, as it only ORs bits
  // in.
  std::vector<std::vector<png_byte>> rows(height, std::vector<png_byte>(bytes_per_row));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width * channels; ++x) {
      // `x` counts samples, not pixels, so the channels of one pixel differ. At depth 8, x = 40
      // and y = 0 give 280 % 256 = 24.
      const unsigned v = static_cast<unsigned>((x * 7 + y * 13) % (max + 1));
      if (depth == 16) {
        // PNG stores 16-bit samples high byte first: 300 becomes 1, then 44.
        rows[y][2 * x] = static_cast<png_byte>(v >> 8);
        rows[y][2 * x + 1] = static_cast<png_byte>(v);
      } else if (depth == 8) {
        rows[y][x] = static_cast<png_byte>(v);
      } else {
        const int bit = x * depth;
        // Packs from the high bits down, as PNG does. At depth 4, sample 0 is shifted by 4 into
        // the upper half of byte 0, and sample 1 by 0 into the lower half.
        rows[y][bit / 8] |= static_cast<png_byte>(v << (8 - depth - bit % 8));
      }
    }
  }
  std::vector<png_bytep> pointers;
  for (auto& row : rows) pointers.push_back(row.data());
  // Takes whole rows even for an interlaced image: libpng makes the Adam7 passes itself.
  // `pointers` refers into `rows`, which must not be resized before this.
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Encodes a gradient in memory with libjpeg and returns the file's bytes. The standard error
// manager ends the process on a fatal error, so there is no failure result to check.
std::string Jpeg(int width, int height, int components, bool progressive) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer libjpeg allocates one and grows it as needed. `buffer` and `size` are final
  // only after jpeg_finish_compress.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
  // Reads in_color_space, so that must be set first; the quality and progression calls then adjust
  // these defaults and must follow.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 75, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(static_cast<size_t>(width) * components);
  // jpeg_write_scanlines advances next_scanline, which both ends the loop and shifts the gradient
  // from row to row.
  while (cinfo.next_scanline < cinfo.image_height) {
    for (size_t i = 0; i < row.size(); ++i)
      row[i] = static_cast<unsigned char>((i * 5 + cinfo.next_scanline * 11) & 0xff);
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&cinfo, &pointer, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string out(reinterpret_cast<char*>(buffer), size);
  jpeg_destroy_compress(&cinfo);
  // The output buffer belongs to the caller; destroying the compressor does not release it. It is
  // freed only after the copy into `out`.
  std::free(buffer);
  return out;
}

}  // namespace

// Builds one folder per harness, restarting `n` for each numbered set so that names stay stable:
// adding a case at the end of a list renames no other seed.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <dir>\n");
    return 2;
  }
  const std::string root = argv[1];
  ::mkdir(root.c_str(), 0755);

  int n = 0;
  const std::string png = root + "/png";
  struct PngCase {
    int type, depth;
    bool interlaced, trns;
  };
  // The types are PNG's own numbers: 0 grey, 2 RGB, 3 palette, 4 grey with alpha, 6 RGB with
  // alpha. `trns` has an effect only for 0, 2 and 3. A width of 9 leaves a partly filled last byte
  // at depths 1 and 4.
  for (PngCase c : {PngCase{2, 8, false, false},
                    {6, 8, false, false},
                    {0, 1, false, false},
                    {0, 4, true, true},
                    {3, 4, false, true},
                    {3, 8, true, false},
                    {4, 8, false, false},
                    {2, 16, true, true},
                    {6, 16, false, false},
                    {0, 16, false, false},
                    {2, 8, false, true}})
    Write(png, "seed" + std::to_string(n++),
          std::string("\x07") + Png(9, 7, c.type, c.depth, c.interlaced, c.trns));
  Write(png, "wide", std::string("\x01") + Png(64, 2, 2, 8, false, false));

  const std::string jpeg = root + "/jpeg";
  // 17 by 9 is no multiple of the 8-pixel block, so the edge blocks are partial; the grey seed
  // below is exactly one block.
  Write(jpeg, "rgb", std::string("\x07") + Jpeg(17, 9, 3, false));
  Write(jpeg, "grey", std::string("\x10") + Jpeg(8, 8, 1, false));
  Write(jpeg, "progressive", std::string("\x03") + Jpeg(16, 16, 3, true));
  Write(jpeg, "cmyk", std::string("\x05") + Jpeg(9, 9, 4, false));

  const std::string query = root + "/query";
  n = 0;
  for (const char* q : {"path=a/b.png", "path=a+b&redirect=true", "path=%2B&path=x", "a;b=1&path=x",
                        "&&path=&=x", "path=%zz&p=%41%42", "redirect=True&redirect=true"})
    Write(query, "seed" + std::to_string(n++), q);

  const std::string save = root + "/save";
  n = 0;
  for (
      const char* body :
      {R"({"content":"QUJD","path":"a/b.png"})",
       R"({"Content":"data:x;QUJD","PATH":"p","properties":{"height":0,"mimetype":"text/plain"}})",
       R"({"content":"QU\r\nJD","properties":{"overwrite":true,"height":-3},"properties":{"height":5}})",
       R"(null)", R"({"content":null,"path":"\u0000x\ud800"} trailing)", R"([1,2])",
       R"({"unknown":{"nested":[1,{"a":"b"}]},"content":"QQ=="})"})
    Write(save, "seed" + std::to_string(n++), std::string("\x11\x22") + body);

  const std::string base64 = root + "/base64";
  n = 0;
  // Here \r\n are real line breaks, one of them inside the padding. "QR==" decodes to one byte
  // but, unlike "QQ==", leaves non-zero bits over.
  for (const char* text : {"QUJD", "QQ==", "QUI=", "data:x;QUJD", "data:;QUJD;more",
                           "data:image/png;base64,QUJD", "QU\r\nJD", "QUJ", "QQ=\r\n=", "QR=="})
    Write(base64, "seed" + std::to_string(n++), text);

  const std::string dotenv = root + "/dotenv";
  n = 0;
  // Doubled backslashes reach the seed as one: D holds a backslash and an n between its quotes,
  // while the plain \n ends the line.
  for (const char* text :
       {"A=1\nB=$A\nC='$A'\nD=\"x\\ny\"\n", "export PROFILE=legacy\nUPLOAD_PATH: \"/tmp/x\"\n",
        "# comment\nK=\"a#b\" # c\nL=v#w\n", "M=${A}x\\$B\r\n", "malformed line\n"})
    Write(dotenv, "seed" + std::to_string(n++), text);

  const std::string request = root + "/request";
  n = 0;
  // Some seeds hold a second request right after the first, so the end of the first body, trailers
  // included, decides where the next one starts.
  for (const char* text :
       {"GET /get?path=a.png HTTP/1.1\r\nHost: x\r\n\r\n",
        "POST /save HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nQUJD",
        "POST /save HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
        "chunked\r\n\r\n4\r\nQUJD\r\n0\r\n\r\n",
        "GET /get/?x=1 HTTP/1.0\r\nX-Forwarded-Prefix: /p\r\n\r\nGET / HTTP/1.1\r\n\r\n",
        "GET /presign?path=%ff&redirect=true HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n",
        "HEAD * HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
        "POST /save HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nQUJD\r\n0\r\n"
        "Content-Length: 9\r\nConnection: close\r\nX: a\r\n b\r\n\r\nGET / HTTP/1.1\r\nHost: "
        "x\r\n\r\n"})
    Write(request, "seed" + std::to_string(n++), text);

  // Store paths: an operation byte, then the path (see fuzz_store_paths).
  const std::string store = root + "/store";
  n = 0;
  // 'w' is a whole save and 's' a streamed one; another first byte, here 'r', reads. "sup/../.env"
  // is thus a streamed save to up/../.env.
  for (const char* text : {"rin/a/file", "wleak/x", "sup/../.env", "rabs-in/file", "wout/deep/f",
                           "sloop/x", "rx/to-in/file", "w.env", "rmagic", "sin/./b//c"})
    Write(store, "seed" + std::to_string(n++), text);

  // Conditional GETs: 8 bytes of file size (odd: a small one), 8 of mtime
  // (odd: a local file), then Range, If-None-Match, If-Modified-Since and
  // If-Range, one to a line (see fuzz_conditional).
  const std::string conditional = root + "/conditional";
  n = 0;
  const std::string small(std::string("\x15") + std::string(7, '\0'));  // 10 bytes
  // The explicit length is needed because the text starts with a zero byte, where a plain C string
  // would end. Low byte first, the 1 at index 4 is 1 << 32.
  const std::string large("\x00\x00\x00\x00\x01\x00\x00\x00", 8);       // 2^32 bytes
  const std::string local_time("\x01\x00\x10\x2f\x6c\xe0\x5f\x17", 8);
  const std::string s3_time(8, '\0');
  // An empty line is an absent header value. In the `large` seed, a range from 4294967290 leaves
  // the last 6 of 4294967296 bytes.
  for (const std::string& text :
       {small + local_time + "bytes=0-1\n\nSun, 06 Nov 1994 08:49:37 GMT\n",
        small + s3_time + "bytes=-3\n\"abc\"\n\n\"abc\"",
        large + local_time + "bytes=4294967290-\nW/\"x\", \"y\"\n\nSun Nov  6 08:49:37 1994",
        small + local_time + "bytes=100-\n*\nSunday, 06-Nov-94 08:49:37 GMT\n",
        small + local_time + "\n\nSun, 06 Nov 2994 08:49:37 GMT\nFri Dec 31 23:59:59 9999",
        large + s3_time +
            "bytes=1-0\n\nMon, 01 Jan 1900 00:00:00 GMT\nTue, 19 Jan 2038 03:14:08 GMT"})
    Write(conditional, "seed" + std::to_string(n++), text);

  // S3 Content-Range values (see fuzz_content_range).
  const std::string content_range = root + "/content_range";
  n = 0;
  // Covers the edges of 64 bits: 18446744073709551615 is the largest value that fits, and the last
  // seed is one above it.
  for (const char* text : {"bytes 0-9/10", "bytes */1024", "bytes 5-5/6", "bytes 0-0/0",
                           "bytes 18446744073709551614-18446744073709551614/18446744073709551615",
                           "bytes 3-2/10", "bytes 1-2/18446744073709551616"})
    Write(content_range, "seed" + std::to_string(n++), text);

  // Spool entry heads: a flags byte (1: the harness fixes the checksum, 2:
  // eight bytes of extra file length follow), then the head, path, type and
  // content (see fuzz_spool_head).
  const std::string spool = root + "/spool";
  // Writes the low `bytes` bytes of `v`, lowest first: le(7, 4) is 7, 0, 0, 0. Higher bits are
  // dropped.
  auto le = [](std::uint64_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
  };
  // `announced` is separate from the content's real size, so a seed can claim a length its content
  // does not have.
  auto entry = [&](std::uint64_t sequence, const std::string& path, const std::string& type,
                   const std::string& content, std::uint64_t announced) {
    // The length 8 keeps the zero byte that ends the mark. The fixed part is 48 bytes; path, type
    // and content follow with no separators, found by their lengths alone.
    return std::string("QELSPL1\0", 8) + le(sequence, 8) + le(1700000000000, 8) + le(announced, 8) +
           le(path.size(), 4) + le(type.size(), 4) + le(0, 4) + le(0, 4) + path + type + content;
  };
  Write(spool, "whole", "\x01" + entry(7, "photos/cat.png", "image/png", "PNGDATA", 7));
  Write(spool, "empty", "\x01" + entry(1, "a", "", "", 0));
  // Flags 1 and 2 together: the eight bytes after them add 100 to the file length, matching the
  // 100 announced with no content present.
  Write(spool, "longer", "\x03" + le(100, 8) + entry(9, "b/c.txt", "text/plain", "", 100));
  Write(spool, "unchecked", "\x00" + entry(2, "x", "y", "z", 1));
  // Nine bytes: the flags and the eight-byte mark, with the rest of the head cut off.
  Write(spool, "short", std::string("\x01QELSPL1\0", 9));
  // The second form, with the version before the head checksum.
  auto versioned = [&](std::uint64_t sequence, std::uint64_t version, const std::string& path,
                       const std::string& type, const std::string& content) {
    // Eight bytes longer than the first form, 56 in all, because of the version. The content
    // length is always the real one here.
    return std::string("QELSPL2\0", 8) + le(sequence, 8) + le(1700000000000, 8) +
           le(content.size(), 8) + le(path.size(), 4) + le(type.size(), 4) + le(0, 4) +
           le(version, 8) + le(0, 4) + path + type + content;
  };
  Write(spool, "versioned",
        "\x01" + versioned(3, 1798000000000000, "photos/dog.jpg", "image/jpeg", "JPEGDATA"));
  Write(spool, "versioned-empty", "\x01" + versioned(4, 0, "a/b", "", ""));
  return 0;
}
