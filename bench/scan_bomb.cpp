// Progressive JPEGs whose last scan is repeated many times (a few bytes of
// file each, a pass over every block of the picture each for a decoder)
// against an ordinary resize sent right after them, through one pixel
// budget of the service's default size (2 x 50,000,000 pixels).
//   bench_scan_bomb [SIDE] [SCANS] [BOMBS] [SECONDS]
// BOMBS saves (default 6) scale a grey SIDE x SIDE bomb (default 4000) of
// SCANS scans (default 10000) to a height of 300 at once; 100 ms later a
// 640x480 JPEG is scaled to 240 lines. Prints the size of the bomb, how
// long the ordinary resize took, and how long and with what result each
// bomb's resize ended. Gives up waiting after SECONDS (default 300): the
// program then exits at once, leaving the resizes running.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include "image.h"
#include "work/pixel_budget.h"

namespace {

using namespace std::chrono;

std::string Compress(int width, int height, int components, bool progressive,
                     const std::vector<unsigned char>& pixels) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = static_cast<size_t>(width) * components;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string out(reinterpret_cast<char*>(buffer), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

// Entropy-coded data never holds FF DA, so the last one starts the last scan.
std::string Bomb(int side, int scans) {
  std::string base = Compress(side, side, 1, true,
                              std::vector<unsigned char>(static_cast<size_t>(side) * side, 128));
  int have = 0;
  for (size_t at = base.find("\xff\xda"); at != std::string::npos;
       at = base.find("\xff\xda", at + 2))
    ++have;
  const size_t last = base.rfind("\xff\xda");
  const std::string scan = base.substr(last, base.size() - 2 - last);
  std::string bomb = base.substr(0, base.size() - 2);
  for (int i = have; i < scans; ++i) bomb += scan;
  return bomb + "\xff\xd9";
}

}  // namespace

int main(int argc, char** argv) {
  const int side = argc > 1 ? std::atoi(argv[1]) : 4000;
  const int scans = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int bombs = argc > 3 ? std::atoi(argv[3]) : 6;
  const int seconds_limit = argc > 4 ? std::atoi(argv[4]) : 300;
  if (side <= 0 || side > 65535 || scans <= 0 || bombs < 0 || seconds_limit <= 0) {
    std::fprintf(stderr, "usage: %s [SIDE] [SCANS] [BOMBS] [SECONDS]\n", argv[0]);
    return 2;
  }
  const std::string bomb = Bomb(side, scans);
  std::vector<unsigned char> noise(640 * 480 * 3);
  unsigned state = 1;
  for (auto& b : noise)
    b = static_cast<unsigned char>((state = state * 1664525u + 1013904223u) >> 24);
  const std::string ordinary = Compress(640, 480, 3, false, noise);

  qel::work::PixelBudget budget(100'000'000);
  qel::ResizeOptions options;
  options.budget = &budget;
  std::printf("bomb: %dx%d, %d scans, %zu bytes\n", side, side, scans, bomb.size());

  const auto start = steady_clock::now();
  std::vector<double> bomb_seconds(static_cast<size_t>(bombs), -1);
  std::vector<std::string> bomb_result(static_cast<size_t>(bombs));
  std::vector<std::thread> threads;
  for (int b = 0; b < bombs; ++b) {
    threads.emplace_back([&, b] {
      auto scaled = qel::resizeImage(bomb, 300, options);
      bomb_seconds[static_cast<size_t>(b)] = duration<double>(steady_clock::now() - start).count();
      bomb_result[static_cast<size_t>(b)] = scaled ? "scaled" : scaled.error().message;
    });
  }
  std::this_thread::sleep_for(milliseconds(100));
  const auto sent = steady_clock::now();
  double ordinary_seconds = -1;
  bool ordinary_ok = false;
  std::thread ordinary_thread([&] {
    ordinary_ok = qel::resizeImage(ordinary, 240, options).ok();
    ordinary_seconds = duration<double>(steady_clock::now() - sent).count();
  });
  const auto deadline = start + seconds(seconds_limit);
  while (ordinary_seconds < 0 && steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(5));
  if (ordinary_seconds < 0) {
    std::printf("ordinary resize: not answered within %d s\n", seconds_limit);
    std::fflush(stdout);
    std::_Exit(1);
  }
  std::printf("ordinary resize: %s in %.3f s\n", ordinary_ok ? "scaled" : "FAILED",
              ordinary_seconds);
  ordinary_thread.join();
  for (auto& t : threads) t.join();
  for (int b = 0; b < bombs; ++b)
    std::printf("bomb %d: %s after %.3f s\n", b, bomb_result[static_cast<size_t>(b)].c_str(),
                bomb_seconds[static_cast<size_t>(b)]);
  return ordinary_ok ? 0 : 1;
}
