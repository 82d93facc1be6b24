/*
 * Walks the markers of a JPEG once, front to back, and adds up the work its scans ask for. The
 * frame header supplies the number of blocks per component, and each later scan header adds the
 * blocks of the components it names, so scans ahead of the frame header are counted but add no
 * coefficients. Entropy-coded data is only searched for its next marker.
 */
#include "codec/jpeg_survey.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace qel::codec {

JpegSurvey SurveyJpeg(std::string_view data) {
  JpegSurvey survey;
  const auto* d = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  struct FrameComponent {
    int id;
    std::uint64_t blocks;
  };
  std::vector<FrameComponent> frame;
  // Gives 0 when the two bytes are not both there, which the length check below treats as the end.
  auto length_at = [&](std::size_t i) -> std::size_t {
    return i + 1 < n ? (static_cast<std::size_t>(d[i]) << 8 | d[i + 1]) : 0;
  };
  std::size_t i = 2;  // after SOI
  while (i + 1 < n) {
    if (d[i] != 0xFF) {  // garbage before a marker: a decoder skips it too
      const void* next = std::memchr(d + i, 0xFF, n - i);
      if (!next) break;
      i = static_cast<std::size_t>(static_cast<const unsigned char*>(next) - d);
      continue;
    }
    const unsigned char marker = d[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    i += 2;
    if (marker == 0xD9) break;  // EOI
    // These markers stand alone, with no length field to skip.
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
    const std::size_t length = length_at(i);
    // The length includes its own two bytes. This check also keeps the segment reads in bounds and
    // the walk moving forward.
    if (length < 2 || i + length > n) break;
    const unsigned char* segment = d + i + 2;
    const std::size_t size = length - 2;
    // C4, C8 and CC lie in this range but are not frame headers.
    const bool frame_header =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame_header && frame.empty() && size >= 6) {
      survey.progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
      const std::uint64_t height = static_cast<std::uint64_t>(segment[1]) << 8 | segment[2];
      const std::uint64_t width = static_cast<std::uint64_t>(segment[3]) << 8 | segment[4];
      const std::size_t count = segment[5];
      if (size >= 6 + 3 * count) {
        int h_max = 1, v_max = 1;
        for (std::size_t c = 0; c < count; ++c) {
          h_max = std::max(h_max, segment[7 + 3 * c] >> 4);
          v_max = std::max(v_max, segment[7 + 3 * c] & 15);
        }
        for (std::size_t c = 0; c < count; ++c) {
          const int h = std::max(1, segment[7 + 3 * c] >> 4);
          const int v = std::max(1, segment[7 + 3 * c] & 15);
          // Sizes round up. For 100x50 with 2x2 luma sampling, luma has 13 x 7 = 91 blocks and
          // each 1x1 chroma component 7 x 4 = 28.
          const std::uint64_t w = (width * h + h_max - 1) / h_max;
          const std::uint64_t ht = (height * v + v_max - 1) / v_max;
          const std::uint64_t blocks = ((w + 7) / 8) * ((ht + 7) / 8);
          frame.push_back({segment[6 + 3 * c], blocks});
          survey.coefficients += blocks * 64;
        }
      }
    } else if (marker == 0xDA) {
      ++survey.scans;
      const std::size_t count = size >= 1 ? segment[0] : 0;
      for (std::size_t c = 0; c < count && 1 + 2 * c < size; ++c) {
        for (const FrameComponent& f : frame)
          if (f.id == segment[1 + 2 * c]) survey.coefficients_visited += f.blocks * 64;
      }
      // The entropy-coded data runs to the next marker other than a
      // stuffed zero or a restart.
      std::size_t j = i + length;
      while (j + 1 < n) {
        // Stops one byte short of the end so that d[j + 1] can be read.
        const void* next = std::memchr(d + j, 0xFF, n - 1 - j);
        if (!next) {
          j = n;
          break;
        }
        j = static_cast<std::size_t>(static_cast<const unsigned char*>(next) - d);
        const unsigned char b = d[j + 1];
        if (b == 0x00 || (b >= 0xD0 && b <= 0xD7)) {
          j += 2;
        } else if (b == 0xFF) {
          ++j;
        } else {
          break;
        }
      }
      // Leaves i on the marker's 0xFF for the outer loop to read.
      i = j;
      continue;
    }
    i += length;
  }
  return survey;
}

}  // namespace qel::codec
