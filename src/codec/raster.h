#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "sys/result.h"

namespace qel::codec {

// The working picture of the image pipeline: rows top to bottom, each pixel four bytes
// R, G, B, A with the colours pre-multiplied by alpha, rows packed without padding.
// The empty raster is 0 x 0 and owns no buffer.
struct Raster {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::unique_ptr<std::uint8_t[]> pixels;

  // Allocates an uninitialised `width` x `height` raster. Throws std::bad_alloc.
  static Raster Allocate(std::int64_t width, std::int64_t height) {
    Raster r;
    r.width = width;
    r.height = height;
    r.pixels = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(width) *
                                                              static_cast<std::size_t>(height) * 4);
    return r;
  }

  bool empty() const { return width <= 0 || height <= 0; }
  std::size_t stride() const { return static_cast<std::size_t>(width) * 4; }
  std::uint8_t* row(std::int64_t y) {
    return pixels.get() + static_cast<std::size_t>(y) * stride();
  }
  const std::uint8_t* row(std::int64_t y) const {
    return pixels.get() + static_cast<std::size_t>(y) * stride();
  }
};

// Called by a decoder once the picture's dimensions are known and before any pixel
// buffer is allocated; a failed Status stops the decode with that error.
using SizeCheck = std::function<Status(std::int64_t width, std::int64_t height)>;

}  // namespace qel::codec
