// Times EncodeJpeg against libjpeg-turbo's compressor (quality 75, 4:2:0, RGB input,
// default settings otherwise) on synthetic photo-like rasters.
//   bench_jpeg_encode [runs]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// jpeglib.h expects size_t and FILE to be declared already.
#include <jpeglib.h>

#include "codec/jpeg_encoder.h"

namespace {

// Smooth gradients and waves with a little pixel noise, like a photograph.
std::vector<std::uint8_t> MakePhoto(int width, int height) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
  // The fixed seed gives the same picture on every run, so timings and sizes can be compared.
  std::uint32_t seed = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double fx = static_cast<double>(x) / width, fy = static_cast<double>(y) / height;
      const double wave = std::sin(fx * 23.0 + fy * 7.0) * std::cos(fy * 17.0 - fx * 5.0);
      const double base[3] = {200.0 * fx + 30.0 * wave, 60.0 + 150.0 * fy - 40.0 * wave,
                              90.0 + 80.0 * (1.0 - fx) * fy + 60.0 * wave};
      std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      for (int c = 0; c < 3; ++c) {
        seed = seed * 1664525u + 1013904223u;
        // The top five bits give 0 to 31, so the noise runs from -16 to 15.
        const double v = base[c] + static_cast<int>(seed >> 27) - 16;
        // Waves and noise can push a channel outside 0 to 255, for example red near the left edge,
        // and converting such a double to a byte would be undefined.
        p[c] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
      }
      p[3] = 255;
    }
  }
  return rgba;
}

// One complete compression, with setup, output allocation and cleanup all inside the caller's
// timing. The pixels must be tightly packed, with no padding between rows.
std::size_t LibjpegEncode(const std::uint8_t* pixels, int width, int height, int components,
                          J_COLOR_SPACE space) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  // The standard handler exits the process on a fatal error, which is why no call below is
  // checked.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null buffer and zero size, the library allocates the output itself and grows it as
  // needed. The final pointer and size are stored by jpeg_finish_compress.
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = space;
  // Reads in_color_space, so that must be set first; the quality comes after because this call
  // resets the tables.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 75, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * components;
  // jpeg_write_scanlines advances next_scanline, which ends the loop.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels + cinfo.next_scanline * row_bytes);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // Destroying the compressor does not release the output buffer; it belongs to the caller.
  std::free(out);
  return size;
}

// Takes a copy so that sorting leaves the caller's order alone. The vector must not be empty; an
// even count gives the upper middle value, index 2 of 4.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
double TimeMs(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void Run(int width, int height, int runs) {
  const std::vector<std::uint8_t> rgba = MakePhoto(width, height);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  // JCS_RGB wants three bytes per pixel, so alpha is dropped here, outside the timing.
  for (std::size_t i = 0, n = static_cast<std::size_t>(width) * height; i < n; ++i) {
    std::copy_n(&rgba[i * 4], 3, &rgb[i * 3]);
  }

  std::size_t ours_size = 0, lib_size = 0, lib_rgbx_size = 0;
  std::vector<double> ours, lib, lib_rgbx;
  // Interleaved, so that changes in machine load touch all three alike.
  for (int i = 0; i < runs; ++i) {
    ours.push_back(TimeMs([&] {
      auto encoded =
          qel::codec::EncodeJpeg(rgba.data(), width, height, static_cast<std::size_t>(width) * 4);
      if (!encoded) {
        std::fprintf(stderr, "EncodeJpeg: %s\n", encoded.error().message.c_str());
        std::exit(1);
      }
      ours_size = encoded->size();
    }));
    lib.push_back(TimeMs([&] { lib_size = LibjpegEncode(rgb.data(), width, height, 3, JCS_RGB); }));
    // JCS_EXT_RGBX skips every fourth byte, so this run reads the same buffer as EncodeJpeg, with
    // no repacking.
    lib_rgbx.push_back(TimeMs(
        [&] { lib_rgbx_size = LibjpegEncode(rgba.data(), width, height, 4, JCS_EXT_RGBX); }));
  }
  const double ours_ms = Median(ours), lib_ms = Median(lib), lib_rgbx_ms = Median(lib_rgbx);

  std::printf("%d x %d, median of %d runs\n", width, height, runs);
  std::printf("  EncodeJpeg (RGBA)      %8.2f ms  %9zu bytes\n", ours_ms, ours_size);
  // Above 1 means EncodeJpeg is faster: 30 ms against its 20 ms prints 1.50.
  std::printf("  libjpeg-turbo (RGB)    %8.2f ms  %9zu bytes  speed ours/libjpeg %.2f\n", lib_ms,
              lib_size, lib_ms / ours_ms);
  std::printf("  libjpeg-turbo (RGBX)   %8.2f ms  %9zu bytes  speed ours/libjpeg %.2f\n",
              lib_rgbx_ms, lib_rgbx_size, lib_rgbx_ms / ours_ms);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number; the floor of 1 ensures Median gets a sample.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  Run(4000, 3000, runs);
  Run(2000, 1500, runs);
  return 0;
}
