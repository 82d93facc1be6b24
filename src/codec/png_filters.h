#pragma once

// PNG's five row filters (None, Sub, Up, Average, Paeth), both ways, on 8-bit
// samples. Unfiltering uses SSE2 where the target has it. Stateless functions
// over caller-owned buffers; thread-safe.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel::codec::png {

// Undoes the filters of `height` rows in place. Each row is its filter byte and
// `rowbytes` samples, `bpp` (3, 4, 6 or 8) bytes a pixel. False for an unknown
// filter type.
bool UnfilterRows(std::uint8_t* data, std::size_t rowbytes, std::int64_t height, std::size_t bpp);

// Filters one row (`bpp` bytes a pixel) into `out` (its filter byte, then `n`
// bytes) with the filter type whose bytes, taken as signed, have the smallest
// sum of magnitudes. `prev` is the row above, null for the first row; `scratch`
// is reused between calls.
void FilterRow(const std::uint8_t* row, const std::uint8_t* prev, std::size_t n, std::size_t bpp,
               std::uint8_t* out, std::vector<std::uint8_t>& scratch);

}  // namespace qel::codec::png
