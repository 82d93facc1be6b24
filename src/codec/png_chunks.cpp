/*
 * Reads and writes the chunk framing of PNG files, leaving the compressed stream itself alone.
 * ScanChunks walks a file and records where its IDAT payloads lie without copying them, so the
 * layout is usable only while the file's bytes live. AssemblePng goes the other way, framing a
 * finished stream chunk by chunk through AppendChunk.
 */
#include "codec/png_chunks.h"

#include <libdeflate.h>
#include <png.h>

#include <algorithm>
#include <cstring>

namespace qel::codec::png {
namespace {

std::uint32_t Be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

void PutBe32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

void AppendChunk(std::string& out, const char* type, const std::uint8_t* data, std::size_t length) {
  PutBe32(out, static_cast<std::uint32_t>(length));
  // Taken after the length is written, because the CRC covers the type and the data but not the
  // length.
  const std::size_t start = out.size();
  out.append(type, 4);
  out.append(reinterpret_cast<const char*>(data), length);
  PutBe32(out, libdeflate_crc32(0, out.data() + start, length + 4));
}

}  // namespace

Status CheckEncodableSize(const Raster& raster) {
  // Looser than the format's own limit of 2^31 - 1: EncodePng hands the sides between the two to
  // libpng.
  constexpr std::int64_t kLimit = std::int64_t{1} << 32;
  if (raster.width <= 0 || raster.height <= 0 || raster.width >= kLimit ||
      raster.height >= kLimit) {
    return Error{"png: invalid format: invalid image size: " + std::to_string(raster.width) + "x" +
                 std::to_string(raster.height)};
  }
  return Status::Ok();
}

bool ScanChunks(std::string_view data, ChunkLayout* layout) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t size = data.size();
  std::size_t at = 8;
  // IHDR first, with a good CRC.
  if (size < at + 8 + 13 + 4 || Be32(p + at) != 13 || std::memcmp(p + at + 4, "IHDR", 4) != 0) {
    return false;
  }
  // The CRC covers 17 bytes: 4 of type and 13 of data.
  if (libdeflate_crc32(0, p + at + 4, 17) != Be32(p + at + 21)) return false;
  const unsigned char* ihdr = p + at + 8;
  const std::uint32_t width = Be32(ihdr), height = Be32(ihdr + 4);
  const int bit_depth = ihdr[8], color_type = ihdr[9];
  if (width == 0 || height == 0 || width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX ||
      (bit_depth != 8 && bit_depth != 16) ||
      (color_type != PNG_COLOR_TYPE_RGB && color_type != PNG_COLOR_TYPE_RGBA) || ihdr[10] != 0 ||
      ihdr[11] != 0 || ihdr[12] != 0) {
    return false;
  }
  at += 25;
  // The chunks up to IEND: IDATs in one run, no PLTE or tRNS, no other
  // critical chunk; ancillary chunks are skipped as libpng skips them.
  auto& idats = layout->idats;
  std::size_t& idat_bytes = layout->idat_bytes;
  idats.clear();
  idat_bytes = 0;
  bool idat_run_over = false;
  for (;;) {
    if (size - at < 12) return false;
    const std::uint32_t length = Be32(p + at);
    // Subtracting from the bytes left, at least 12 by now, cannot wrap, and it keeps `at` within
    // the data for the next turn.
    if (length > PNG_UINT_31_MAX || size - at - 12 < length) return false;
    const unsigned char* type = p + at + 4;
    // A lower-case first letter, bit 0x20, marks a chunk as ancillary: tRNS is, IDAT is not. The
    // CRC of an ancillary chunk is not checked.
    const bool critical = (type[0] & 0x20) == 0;
    const bool idat = std::memcmp(type, "IDAT", 4) == 0;
    const bool iend = std::memcmp(type, "IEND", 4) == 0;
    if (critical && libdeflate_crc32(0, type, length + 4) != Be32(type + 4 + length)) {
      return false;
    }
    if (idat) {
      if (idat_run_over) return false;
      idats.emplace_back(type + 4, length);
      idat_bytes += length;
    } else {
      if (!idats.empty()) idat_run_over = true;
      if (iend) break;
      if (critical || std::memcmp(type, "tRNS", 4) == 0) return false;
    }
    at += 12 + length;
  }
  if (idats.empty()) return false;
  // Set only on success, whereas the IDAT list may be partly filled after a false return.
  layout->width = width;
  layout->height = height;
  layout->bit_depth = bit_depth;
  layout->color_type = color_type;
  return true;
}

std::string AssemblePng(std::uint32_t width, std::uint32_t height, int color_type,
                        const std::uint8_t* stream, std::size_t stream_bytes) {
  constexpr std::size_t kIdatBytes = 32768;
  std::string out;
  // 25 bytes for IHDR and 12 of framing per further chunk. A stream of 70000 bytes makes three
  // IDATs of 32768, 32768 and 4464 bytes.
  out.reserve(8 + 25 + stream_bytes + 12 * (stream_bytes / kIdatBytes + 1) + 12);
  out.append("\x89PNG\r\n\x1a\n", 8);
  // The bytes not set below stay 0: compression method, filter method and no interlacing.
  std::uint8_t ihdr[13] = {};
  for (int i = 0; i < 4; ++i) {
    ihdr[i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
    ihdr[4 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  }
  ihdr[8] = 8;
  ihdr[9] = static_cast<std::uint8_t>(color_type);
  AppendChunk(out, "IHDR", ihdr, sizeof(ihdr));
  for (std::size_t at = 0; at < stream_bytes; at += kIdatBytes) {
    AppendChunk(out, "IDAT", stream + at, std::min(kIdatBytes, stream_bytes - at));
  }
  AppendChunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace qel::codec::png
