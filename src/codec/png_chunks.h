#pragma once

// The chunk layer of PNG files for the whole-buffer paths: finding the header
// and the compressed stream of a file, and writing a file around a stream.
// Stateless functions; thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/raster.h"
#include "sys/result.h"

namespace qel::codec::png {

// What the whole-buffer decoder needs from a file.
struct ChunkLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bit_depth = 0;
  int color_type = 0;
  // The IDAT payloads, pointing into the file, in order.
  std::vector<std::pair<const unsigned char*, std::size_t>> idats;
  std::size_t idat_bytes = 0;
};

// Reads the chunks of `data` after its 8-byte signature (not looked at here) up
// to IEND. True only for a layout the whole-buffer decoder takes: a well-formed
// IHDR with a good CRC for an 8 or 16-bit RGB or RGBA image, not interlaced;
// IDATs in one run; no PLTE, tRNS or other critical chunk; good CRCs on every
// critical chunk. Ancillary chunks are skipped as libpng skips them.
bool ScanChunks(std::string_view data, ChunkLayout* layout);

// Fails with "png: invalid format: invalid image size: <width>x<height>" for a
// raster with a side of 0 or of 2^32 or more.
Status CheckEncodableSize(const Raster& raster);

// A file of signature, IHDR (bit depth 8, no interlace), the zlib `stream` in
// IDAT chunks of at most 32768 bytes, and IEND. The sides must fit the format.
std::string AssemblePng(std::uint32_t width, std::uint32_t height, int color_type,
                        const std::uint8_t* stream, std::size_t stream_bytes);

}  // namespace qel::codec::png
