#include "codec/jpeg_encoder.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

// jpeglib.h expects size_t and FILE to be declared already.
#include <jpeglib.h>

#include <gtest/gtest.h>

namespace qel::codec {
namespace {

struct Rgb {
  int r, g, b;
};

struct Raster {
  std::int64_t width = 0, height = 0;
  std::size_t stride = 0;
  std::vector<std::uint8_t> bytes;
  const std::uint8_t* data() const { return bytes.data(); }
  const std::uint8_t* pixel(std::int64_t x, std::int64_t y) const {
    return &bytes[y * stride + x * 4];
  }
};

Raster MakeRaster(std::int64_t width, std::int64_t height,
                  const std::function<Rgb(std::int64_t, std::int64_t)>& fill,
                  std::size_t stride = 0) {
  Raster r{width, height, stride == 0 ? static_cast<std::size_t>(width) * 4 : stride, {}};
  r.bytes.assign(r.stride * height, 0);
  for (std::int64_t y = 0; y < height; ++y) {
    for (std::int64_t x = 0; x < width; ++x) {
      const Rgb c = fill(x, y);
      std::uint8_t* p = &r.bytes[y * r.stride + x * 4];
      p[0] = static_cast<std::uint8_t>(c.r);
      p[1] = static_cast<std::uint8_t>(c.g);
      p[2] = static_cast<std::uint8_t>(c.b);
      p[3] = 255;
    }
  }
  return r;
}

Rgb Gradient(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
  const int r = static_cast<int>(255 * x / std::max<std::int64_t>(1, w - 1));
  const int g = static_cast<int>(255 * y / std::max<std::int64_t>(1, h - 1));
  return {r, g, (r + 2 * g) / 3};
}

// Fine detail with values all over 0..255, which makes 0xFF bytes in the coded data.
Rgb Noise(std::int64_t x, std::int64_t y) {
  std::uint32_t v = static_cast<std::uint32_t>(x * 73856093u ^ y * 19349663u);
  v ^= v >> 13;
  v *= 0x5bd1e995u;
  v ^= v >> 15;
  return {static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF),
          static_cast<int>((v >> 16) & 0xFF)};
}

std::string Encode(const Raster& r) {
  Result<std::string> out = EncodeJpeg(r.data(), r.width, r.height, r.stride);
  if (!out) {
    ADD_FAILURE() << "EncodeJpeg failed: " << out.error().message;
    return {};
  }
  return std::move(out).value();
}

// --- libjpeg-turbo, the reference decoder ---

struct ErrorTrap {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void TrapError(j_common_ptr cinfo) {
  ErrorTrap* trap = reinterpret_cast<ErrorTrap*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, trap->message);
  std::longjmp(trap->jump, 1);
}

void Quiet(j_common_ptr, int) {}

struct Decoded {
  bool ok = false;
  std::string error;
  int width = 0, height = 0, components = 0;
  long warnings = 0;  // corrupt-data warnings: bad padding, stuffing or markers
  int h_samp[3] = {}, v_samp[3] = {};
  unsigned quant[2][64] = {};  // as read from DQT, natural order
  std::vector<std::uint8_t> rgb;
};

Decoded Decode(const std::string& jpeg) {
  Decoded d;
  jpeg_decompress_struct cinfo;
  ErrorTrap trap;
  cinfo.err = jpeg_std_error(&trap.mgr);
  trap.mgr.error_exit = TrapError;
  trap.mgr.emit_message = Quiet;
  if (setjmp(trap.jump)) {
    d.error = trap.message;
    jpeg_destroy_decompress(&cinfo);
    return d;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&cinfo, TRUE);
  d.components = cinfo.num_components;
  for (int c = 0; c < std::min(3, cinfo.num_components); ++c) {
    d.h_samp[c] = cinfo.comp_info[c].h_samp_factor;
    d.v_samp[c] = cinfo.comp_info[c].v_samp_factor;
  }
  for (int t = 0; t < 2; ++t) {
    if (cinfo.quant_tbl_ptrs[t] == nullptr) continue;
    for (int i = 0; i < 64; ++i) d.quant[t][i] = cinfo.quant_tbl_ptrs[t]->quantval[i];
  }
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  d.width = static_cast<int>(cinfo.output_width);
  d.height = static_cast<int>(cinfo.output_height);
  d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = &d.rgb[static_cast<std::size_t>(cinfo.output_scanline) * d.width * 3];
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  d.warnings = trap.mgr.num_warnings;
  jpeg_destroy_decompress(&cinfo);
  d.ok = true;
  return d;
}

// libjpeg-turbo's own quality-75 encoding of the same raster, for comparison.
std::string LibjpegEncode(const Raster& r) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(r.width);
  cinfo.image_height = static_cast<JDIMENSION>(r.height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 75, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(r.pixel(0, cinfo.next_scanline));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string out(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);
  jpeg_destroy_compress(&cinfo);
  return out;
}

// Decodes and checks the frame; returns the mean and largest absolute error per channel.
struct Closeness {
  double mean = 0, rms = 0;
  int max = 0;
};

Closeness CompareDecoded(const std::string& jpeg, const Raster& r, Decoded* decoded = nullptr) {
  Decoded local;
  Decoded& d = decoded != nullptr ? *decoded : local;
  d = Decode(jpeg);
  EXPECT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.warnings, 0);
  EXPECT_EQ(d.width, r.width);
  EXPECT_EQ(d.height, r.height);
  EXPECT_EQ(d.components, 3);
  Closeness c;
  if (!d.ok || d.width != r.width || d.height != r.height) return {1e9, 1e9, 255};
  double sum = 0, squares = 0;
  for (std::int64_t y = 0; y < r.height; ++y) {
    for (std::int64_t x = 0; x < r.width; ++x) {
      for (int ch = 0; ch < 3; ++ch) {
        const int diff = std::abs(d.rgb[(y * r.width + x) * 3 + ch] - r.pixel(x, y)[ch]);
        sum += diff;
        squares += diff * diff;
        c.max = std::max(c.max, diff);
      }
    }
  }
  c.mean = sum / (3.0 * r.width * r.height);
  c.rms = std::sqrt(squares / (3.0 * r.width * r.height));
  return c;
}

// --- Segment layout ---

struct Segment {
  int marker;
  std::string payload;  // after the length field
};

struct Layout {
  std::vector<Segment> segments;  // the entropy-coded data is not a segment
  std::size_t coded_bytes = 0;
  int stuffed = 0;           // FF 00 pairs in the coded data
  bool well_formed = false;  // every segment complete and EOI the last two bytes
};

unsigned Be16(const std::string& s, std::size_t at) {
  return (static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]);
}

Layout Walk(const std::string& f) {
  Layout l;
  std::size_t i = 0;
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(f[at]); };
  if (f.size() < 2 || byte(0) != 0xFF || byte(1) != 0xD8) return l;
  l.segments.push_back({0xD8, ""});
  i = 2;
  while (i + 4 <= f.size()) {
    if (byte(i) != 0xFF) return l;
    const int marker = byte(i + 1);
    if (marker == 0xD9) break;
    const unsigned length = Be16(f, i + 2);
    if (length < 2 || i + 2 + length > f.size()) return l;
    l.segments.push_back({marker, f.substr(i + 4, length - 2)});
    i += 2 + length;
    if (marker == 0xDA) {
      // Coded data runs to the next marker; 0xFF may only appear stuffed.
      while (i + 1 < f.size() && !(byte(i) == 0xFF && byte(i + 1) != 0x00)) {
        if (byte(i) == 0xFF) {
          ++l.stuffed;
          ++i;
          ++l.coded_bytes;
        }
        ++i;
        ++l.coded_bytes;
      }
    }
  }
  if (i + 2 != f.size() || byte(i) != 0xFF || byte(i + 1) != 0xD9) return l;
  l.segments.push_back({0xD9, ""});
  l.well_formed = true;
  return l;
}

std::vector<int> Markers(const Layout& l) {
  std::vector<int> m;
  for (const Segment& s : l.segments) m.push_back(s.marker);
  return m;
}

const std::vector<int> kExpectedMarkers = {0xD8, 0xDB, 0xC0, 0xC4, 0xDA, 0xD9};

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// The tables libjpeg-turbo uses at quality 75 (T.81 Annex K.1 scaled the same way)
// and its standard Huffman tables (Annex K.3), as an independent reference.
struct ReferenceTables {
  unsigned quant[2][64];
  std::string huffman[4];  // class/id byte, 16 counts, symbols: DC0, AC0, DC1, AC1
};

ReferenceTables LibjpegTables() {
  ReferenceTables t;
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  cinfo.in_color_space = JCS_RGB;
  cinfo.input_components = 3;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 75, TRUE);
  for (int q = 0; q < 2; ++q) {
    for (int i = 0; i < 64; ++i) t.quant[q][i] = cinfo.quant_tbl_ptrs[q]->quantval[i];
  }
  const JHUFF_TBL* tables[4] = {cinfo.dc_huff_tbl_ptrs[0], cinfo.ac_huff_tbl_ptrs[0],
                                cinfo.dc_huff_tbl_ptrs[1], cinfo.ac_huff_tbl_ptrs[1]};
  const int class_id[4] = {0x00, 0x10, 0x01, 0x11};
  for (int n = 0; n < 4; ++n) {
    std::string& s = t.huffman[n];
    s.push_back(static_cast<char>(class_id[n]));
    int count = 0;
    for (int len = 1; len <= 16; ++len) {
      s.push_back(static_cast<char>(tables[n]->bits[len]));
      count += tables[n]->bits[len];
    }
    s.append(reinterpret_cast<const char*>(tables[n]->huffval), count);
  }
  jpeg_destroy_compress(&cinfo);
  return t;
}

TEST(EncodeJpegTest, PicturesDecodeAsCloseAsLibjpegTurbosOwn) {
  using Fill = std::function<Rgb(std::int64_t, std::int64_t)>;
  const struct {
    const char* name;
    Fill fill;
  } pictures[] = {
      {"gradient", [](std::int64_t x, std::int64_t y) { return Gradient(x, y, 64, 48); }},
      {"detail",
       [](std::int64_t x, std::int64_t y) {
         const Rgb n = Noise(x, y), g = Gradient(x, y, 64, 48);
         return Rgb{(3 * g.r + n.r / 2) / 4 + 16, (3 * g.g + n.g / 2) / 4 + 16,
                    (3 * g.b + n.b / 2) / 4 + 16};
       }},
      // Two hues of about the same luma in one-pixel stripes or a checkerboard:
      // chroma taken from fewer than all four pixels of a 2 x 2 group gives half
      // of them the wrong colour.
      {"columns",
       [](std::int64_t x, std::int64_t) {
         return x % 2 ? Rgb{200, 80, 80} : Rgb{60, 120, 250};
       }},
      {"rows",
       [](std::int64_t, std::int64_t y) {
         return y % 2 ? Rgb{200, 80, 80} : Rgb{60, 150, 80};
       }},
      {"checkerboard",
       [](std::int64_t x, std::int64_t y) {
         return (x + y) % 2 ? Rgb{220, 100, 20} : Rgb{90, 125, 240};
       }},
      // Only the highest frequency: 62 zeros precede it in zig-zag order, and as
      // the last coefficient it is followed by no end-of-block code.
      {"cosine",
       [](std::int64_t x, std::int64_t y) {
         const auto wave = [](std::int64_t i) {
           return std::cos((2 * (i % 8) + 1) * 7 * std::numbers::pi / 16);
         };
         const int v = static_cast<int>(std::lround(128 + 100 * wave(x) * wave(y)));
         return Rgb{v, v, v};
       }},
  };
  // Width 64 is made of whole groups of 16 pixels; 21 x 13 also has partial ones
  // and partial blocks.
  for (const auto& [w, h] : {std::pair<std::int64_t, std::int64_t>{64, 48}, {21, 13}}) {
    for (const auto& picture : pictures) {
      SCOPED_TRACE(testing::Message() << picture.name << " " << w << " x " << h);
      const Raster r = MakeRaster(w, h, picture.fill);
      const Closeness ours = CompareDecoded(Encode(r), r);
      const Closeness lib = CompareDecoded(LibjpegEncode(r), r);
      EXPECT_LE(ours.rms, lib.rms * 1.1 + 0.2);
      EXPECT_LE(ours.max, lib.max * 1.15 + 4);
    }
  }
}

TEST(EncodeJpegTest, FlatColoursReproduce) {
  const Rgb colours[] = {{0, 0, 0},   {255, 255, 255}, {255, 0, 0},    {0, 255, 0},
                         {0, 0, 255}, {128, 128, 128}, {200, 30, 170}, {12, 250, 99}};
  for (const Rgb& c : colours) {
    SCOPED_TRACE(testing::Message() << c.r << "," << c.g << "," << c.b);
    const Raster r = MakeRaster(21, 13, [&](std::int64_t, std::int64_t) { return c; });
    EXPECT_LE(CompareDecoded(Encode(r), r).max, 2);
  }
}

TEST(EncodeJpegTest, OddSizesDecodeAsCloseAsLibjpegTurbosOwn) {
  const std::pair<std::int64_t, std::int64_t> sizes[] = {{1, 1},   {17, 9},  {33, 1}, {1, 33},
                                                         {16, 16}, {15, 17}, {31, 2}};
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(testing::Message() << w << " x " << h);
    // Padding the partial blocks with anything but the edge values would show as
    // ringing along the right and bottom edges.
    const Raster r = MakeRaster(w, h, [&](std::int64_t x, std::int64_t y) {
      const Rgb g = Gradient(x, y, w, h);
      return Rgb{g.r / 2 + 120, g.g / 2 + 100, 230 - g.b / 4};
    });
    const Closeness ours = CompareDecoded(Encode(r), r);
    const Closeness lib = CompareDecoded(LibjpegEncode(r), r);
    EXPECT_LE(ours.mean, lib.mean * 1.2 + 0.2);
    EXPECT_LE(ours.max, lib.max + 3);
  }
}

TEST(EncodeJpegTest, WritesExactlyTheBaselineSegments) {
  const Raster r = MakeRaster(64, 48, [](std::int64_t x, std::int64_t y) { return Noise(x, y); });
  const std::string jpeg = Encode(r);
  const Layout l = Walk(jpeg);
  ASSERT_TRUE(l.well_formed);
  ASSERT_EQ(Markers(l), kExpectedMarkers);
  EXPECT_GT(l.coded_bytes, 0u);
  EXPECT_GT(l.stuffed, 0) << "the picture should have produced 0xFF in the coded data";

  const ReferenceTables ref = LibjpegTables();

  // DQT: 8-bit table 0 then table 1, 64 entries each in zig-zag order.
  const std::string& dqt = l.segments[1].payload;
  ASSERT_EQ(dqt.size(), 130u);
  EXPECT_EQ(dqt[0], 0x00);
  EXPECT_EQ(dqt[65], 0x01);
  EXPECT_EQ(static_cast<unsigned char>(dqt[1]), 8);     // (16 * 50 + 50) / 100
  EXPECT_EQ(static_cast<unsigned char>(dqt[66]), 9);    // (17 * 50 + 50) / 100
  EXPECT_EQ(static_cast<unsigned char>(dqt[129]), 50);  // (99 * 50 + 50) / 100
  const Decoded d = Decode(jpeg);                       // the decoder undoes the zig-zag order
  ASSERT_TRUE(d.ok) << d.error;
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < 64; ++i)
      EXPECT_EQ(d.quant[t][i], ref.quant[t][i]) << "table " << t << " entry " << i;
  }

  // SOF0: 8-bit, height 48, width 64, Y 2x2 on table 0, Cb and Cr 1x1 on table 1.
  EXPECT_EQ(l.segments[2].payload, Bytes({8, 0, 48, 0, 64, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}));
  EXPECT_EQ(d.h_samp[0], 2);
  EXPECT_EQ(d.v_samp[0], 2);

  // DHT: the four typical tables in one segment.
  EXPECT_EQ(l.segments[3].payload,
            ref.huffman[0] + ref.huffman[1] + ref.huffman[2] + ref.huffman[3]);

  // SOS: one interleaved scan of all coefficients, luma on tables 0/0, chroma on 1/1.
  EXPECT_EQ(l.segments[4].payload, Bytes({3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}));
}

TEST(EncodeJpegTest, CodesOneGreyPixelToTheTypicalTablesBitsPaddedWithOnes) {
  // Grey 129 is luma 129 and chroma 128: the four (replicated) luma blocks have DC
  // 1, 1, 1, 1 and the chroma blocks DC 0, every AC coefficient 0. With the
  // typical tables that is
  //   Y:  010 1 1010 | 00 1010 | 00 1010 | 00 1010   (DC size 1, value 1, EOB; then DC diff 0, EOB)
  //   Cb: 00 00, Cr: 00 00                           (DC diff 0, EOB)
  // 34 bits, and six 1 bits finish the last byte.
  const Raster r = MakeRaster(1, 1, [](std::int64_t, std::int64_t) { return Rgb{129, 129, 129}; });
  const std::string jpeg = Encode(r);
  const Layout l = Walk(jpeg);
  ASSERT_TRUE(l.well_formed);
  ASSERT_EQ(l.coded_bytes, 5u);
  EXPECT_EQ(jpeg.substr(jpeg.size() - 7, 5), Bytes({0x5A, 0x28, 0xA2, 0x80, 0x3F}));
}

TEST(EncodeJpegTest, EmptyRasterGivesHeadersOnly) {
  const std::string reference = Encode(MakeRaster(8, 8, [](std::int64_t, std::int64_t) {
    return Rgb{1, 2, 3};
  }));
  const Layout full = Walk(reference);
  ASSERT_EQ(Markers(full), kExpectedMarkers);
  const std::pair<std::int64_t, std::int64_t> sizes[] = {{0, 0}, {0, 7}, {7, 0}};
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(testing::Message() << w << " x " << h);
    Result<std::string> out = EncodeJpeg(nullptr, w, h, 0);
    ASSERT_TRUE(out) << out.error().message;
    const Layout l = Walk(*out);
    ASSERT_TRUE(l.well_formed);
    ASSERT_EQ(Markers(l), kExpectedMarkers);
    EXPECT_EQ(l.coded_bytes, 0u);
    EXPECT_EQ(l.segments[2].payload, Bytes({8, 0, 0, 0, 0, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}));
    // Same tables and scan header as a real picture.
    for (int s : {1, 3, 4}) EXPECT_EQ(l.segments[s].payload, full.segments[s].payload);
  }
}

TEST(EncodeJpegTest, RefusesDimensionsOf65536OrMore) {
  // Enough pixels for the sizes that have any, so a missing check reads valid memory.
  const std::vector<std::uint8_t> pixels(65536 * 4, 0x80);
  const std::pair<std::int64_t, std::int64_t> sizes[] = {
      {65536, 1}, {1, 65536}, {65536, 0}, {0, 65536}};
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(testing::Message() << w << " x " << h);
    Result<std::string> out = EncodeJpeg(pixels.data(), w, h, static_cast<std::size_t>(w) * 4);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "jpeg: image is too large to encode");
  }
}

TEST(EncodeJpegTest, EncodesTheLargestDimensions) {
  // libjpeg-turbo decodes at most 65500 pixels a side. With the frame header
  // claiming 65500, it decodes the leading MCUs of the coded data and must find the
  // picture there; the MCUs beyond are reported as extra data.
  constexpr unsigned kDecodable = 65500;
  const std::pair<std::int64_t, std::int64_t> sizes[] = {{65535, 1}, {1, 65535}};
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(testing::Message() << w << " x " << h);
    const Raster r =
        MakeRaster(w, h, [&](std::int64_t x, std::int64_t y) { return Gradient(x, y, w, h); });
    std::string jpeg = Encode(r);
    const Layout l = Walk(jpeg);
    ASSERT_TRUE(l.well_formed);
    ASSERT_EQ(Markers(l), kExpectedMarkers);
    const std::string& sof = l.segments[2].payload;
    EXPECT_EQ(Be16(sof, 1), static_cast<unsigned>(h));
    EXPECT_EQ(Be16(sof, 3), static_cast<unsigned>(w));

    const std::size_t sof_at = jpeg.find("\xFF\xC0");
    ASSERT_NE(sof_at, std::string::npos);
    const std::size_t field = sof_at + (w > h ? 7 : 5);  // width or height
    jpeg[field] = static_cast<char>(kDecodable >> 8);
    jpeg[field + 1] = static_cast<char>(kDecodable & 0xFF);
    const Decoded d = Decode(jpeg);
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(d.width, w > h ? kDecodable : 1);
    ASSERT_EQ(d.height, w > h ? 1 : kDecodable);
    double sum = 0;
    for (std::size_t i = 0; i < kDecodable; ++i) {
      const std::uint8_t* p = w > h ? r.pixel(static_cast<std::int64_t>(i), 0)
                                    : r.pixel(0, static_cast<std::int64_t>(i));
      for (int c = 0; c < 3; ++c) sum += std::abs(d.rgb[i * 3 + c] - p[c]);
    }
    EXPECT_LT(sum / (3.0 * kDecodable), 2.0);
  }
}

TEST(EncodeJpegTest, HonoursStrideAndIgnoresAlpha) {
  const auto fill = [](std::int64_t x, std::int64_t y) { return Gradient(x, y, 37, 21); };
  const Raster tight = MakeRaster(37, 21, fill);
  Raster padded = MakeRaster(37, 21, fill, 37 * 4 + 20);
  // Row padding and alpha hold values the encoder must not look at.
  for (std::size_t i = 0; i < padded.bytes.size(); ++i) {
    const std::size_t column = i % padded.stride;
    if (column >= 37 * 4 || column % 4 == 3) padded.bytes[i] = static_cast<std::uint8_t>(i * 31);
  }
  const std::string expected = Encode(tight);
  EXPECT_EQ(Encode(padded), expected);
  // The last row need not be padded out to a whole stride.
  padded.bytes.resize(padded.stride * 20 + 37 * 4);
  EXPECT_EQ(Encode(padded), expected);
}

}  // namespace
}  // namespace qel::codec
