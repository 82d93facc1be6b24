/*
 * Rebuilds plain samples from filtered PNG rows and, in the other direction, picks and applies a
 * filter to one row. UnfilterRows turns the pixel size into a template argument, and UnfilterAll
 * walks the rows from the top because each is predicted from the finished row above. With SSE2,
 * UnfilterWide computes Average and Paeth rows itself and leaves the simpler cases to Unfilter.
 * FilterRow builds its candidate rows side by side in the scratch buffer and copies out the
 * cheapest.
 */
#include "codec/png_filters.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace qel::codec::png {
namespace {

// Picks whichever of left (a), above (b) and above-left (c) is nearest to a + b - c. Ties go to a,
// then b, and both directions must break them alike or the samples differ. For a = 10, b = 20, c =
// 12 the estimate is 18, the distances are 8, 2 and 6, and the result is 20.
inline std::uint8_t Paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  const int p = int{a} + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Undoes the filter of one row in place; `prev` is the row above, already
// unfiltered (null for the first row). False for an unknown filter type.
template <int kBpp>
bool Unfilter(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prev, std::size_t n) {
  switch (filter) {
    case 0:
      return true;
    case 1:
      // Must run left to right: row[i - kBpp] has to be restored already. The first pixel has no
      // left neighbour, which counts as 0, so its bytes stay as they are.
      for (std::size_t i = kBpp; i < n; ++i)
        row[i] = static_cast<std::uint8_t>(row[i] + row[i - kBpp]);
      return true;
    case 2:
      if (prev != nullptr)
        for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prev[i]);
      return true;
    case 3:
      if (prev == nullptr) {
        for (std::size_t i = kBpp; i < n; ++i)
          row[i] = static_cast<std::uint8_t>(row[i] + (row[i - kBpp] >> 1));
      } else {
        // The first pixel averages the byte above with a left neighbour of 0, hence prev[i] >> 1.
        for (std::size_t i = 0; i < kBpp; ++i)
          row[i] = static_cast<std::uint8_t>(row[i] + (prev[i] >> 1));
        for (std::size_t i = kBpp; i < n; ++i)
          row[i] = static_cast<std::uint8_t>(row[i] + ((row[i - kBpp] + prev[i]) >> 1));
      }
      return true;
    case 4:
      if (prev == nullptr) {  // Paeth with no row above is Sub
        for (std::size_t i = kBpp; i < n; ++i)
          row[i] = static_cast<std::uint8_t>(row[i] + row[i - kBpp]);
      } else {
        // With a and c both 0, Paeth yields b, so the first pixel is simply Up.
        for (std::size_t i = 0; i < kBpp; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prev[i]);
        for (std::size_t i = kBpp; i < n; ++i)
          row[i] =
              static_cast<std::uint8_t>(row[i] + Paeth(row[i - kBpp], prev[i], prev[i - kBpp]));
      }
      return true;
    default:
      return false;
  }
}

#if defined(__SSE2__)
// The same filters a pixel at a time in 16-bit lanes: the bytes of a pixel
// are independent, the pixels of a row are not.
template <int kBpp>
inline __m128i LoadPixel(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // Copies exactly kBpp bytes, so the last pixel of a row is not read past its end; the unused
  // lanes stay 0.
  std::memcpy(&v, p, kBpp);
  return _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(v)), _mm_setzero_si128());
}

template <int kBpp>
inline void StorePixel(std::uint8_t* p, __m128i v) {
  const auto packed = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(v, v)));
  std::memcpy(p, &packed, kBpp);
}

inline __m128i Abs16(__m128i v) {
  return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

// Gives the same bytes as Unfilter. Here a, b and c hold the left, above and above-left pixels,
// and starting a and c at zero covers the first pixel without a special case. `n` must be a
// multiple of kBpp, because the loop loads and stores whole pixels.
template <int kBpp>
bool UnfilterWide(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prev, std::size_t n) {
  if (prev == nullptr || filter < 3) return Unfilter<kBpp>(filter, row, prev, n);
  if (filter > 4) return false;
  const __m128i low_byte = _mm_set1_epi16(0xff);
  __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
  for (std::size_t i = 0; i < n; i += kBpp) {
    const __m128i b = LoadPixel<kBpp>(prev + i);
    const __m128i raw = LoadPixel<kBpp>(row + i);
    __m128i predicted;
    if (filter == 3) {
      predicted = _mm_srli_epi16(_mm_add_epi16(a, b), 1);
    } else {
      // With p = a + b - c, the distances reduce to |b - c|, |a - c| and |a + b - 2c|. They are at
      // most 510, well within signed 16-bit lanes.
      const __m128i pa = Abs16(_mm_sub_epi16(b, c));
      const __m128i pb = Abs16(_mm_sub_epi16(a, c));
      const __m128i pc = Abs16(_mm_sub_epi16(_mm_add_epi16(a, b), _mm_add_epi16(c, c)));
      // a when pa <= pb and pa <= pc, else b when pb <= pc, else c.
      const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
      const __m128i take_c = _mm_cmpgt_epi16(pb, pc);
      const __m128i b_or_c = _mm_or_si128(_mm_and_si128(take_c, c), _mm_andnot_si128(take_c, b));
      predicted = _mm_or_si128(_mm_and_si128(not_a, b_or_c), _mm_andnot_si128(not_a, a));
    }
    // Wraps the sum modulo 256 before packing, which would saturate instead: 200 + 100 must become
    // 44, not 255.
    a = _mm_and_si128(_mm_add_epi16(raw, predicted), low_byte);
    StorePixel<kBpp>(row + i, a);
    c = b;
  }
  return true;
}
#endif

// Stops at the first unknown filter type, leaving the rows above it already unfiltered and the
// rest untouched. `prev` skips the filter byte, so it lines up with the samples of the next row.
template <int kBpp>
bool UnfilterAll(std::uint8_t* data, std::size_t rowbytes, std::int64_t height) {
  const std::uint8_t* prev = nullptr;
  for (std::int64_t y = 0; y < height; ++y) {
    std::uint8_t* row = data + static_cast<std::size_t>(y) * (rowbytes + 1);
#if defined(__SSE2__)
    if (!UnfilterWide<kBpp>(row[0], row + 1, prev, rowbytes)) return false;
#else
    if (!Unfilter<kBpp>(row[0], row + 1, prev, rowbytes)) return false;
#endif
    prev = row + 1;
  }
  return true;
}

}  // namespace

bool UnfilterRows(std::uint8_t* data, std::size_t rowbytes, std::int64_t height, std::size_t bpp) {
  switch (bpp) {
    case 3:
      return UnfilterAll<3>(data, rowbytes, height);
    case 4:
      return UnfilterAll<4>(data, rowbytes, height);
    case 6:
      return UnfilterAll<6>(data, rowbytes, height);
    default:
      return UnfilterAll<8>(data, rowbytes, height);
  }
}

// The usual heuristic, which keeps deflate's work down.
void FilterRow(const std::uint8_t* row, const std::uint8_t* prev, std::size_t n, std::size_t bpp,
               std::uint8_t* out, std::vector<std::uint8_t>& scratch) {
  // Five candidate rows of `n` bytes, one per filter type, so the index into `d` is also the
  // filter byte to write.
  scratch.resize(5 * n);
  std::uint8_t* d[5];
  for (int f = 0; f < 5; ++f) d[f] = scratch.data() + f * n;
  const std::size_t left = std::min(bpp, n);
  std::memcpy(d[0], row, n);
  for (std::size_t i = 0; i < left; ++i) d[1][i] = row[i];
  // Predictions come from the original samples in `row`, not from filtered output, because the
  // decoder will have restored those same samples by then.
  for (std::size_t i = left; i < n; ++i) d[1][i] = static_cast<std::uint8_t>(row[i] - row[i - bpp]);
  int candidates = 2;
  if (prev != nullptr) {  // without a row above, Up and Paeth are None and Sub
    candidates = 5;
    for (std::size_t i = 0; i < n; ++i) d[2][i] = static_cast<std::uint8_t>(row[i] - prev[i]);
    for (std::size_t i = 0; i < left; ++i) {
      d[3][i] = static_cast<std::uint8_t>(row[i] - (prev[i] >> 1));
      d[4][i] = static_cast<std::uint8_t>(row[i] - prev[i]);
    }
    for (std::size_t i = left; i < n; ++i) {
      // The sum is formed as int, so 255 + 255 halves to 255 without losing the carry.
      d[3][i] = static_cast<std::uint8_t>(row[i] - ((row[i - bpp] + prev[i]) >> 1));
      d[4][i] = static_cast<std::uint8_t>(row[i] - Paeth(row[i - bpp], prev[i], prev[i - bpp]));
    }
  } else {
    for (std::size_t i = 0; i < left; ++i) d[3][i] = row[i];
    for (std::size_t i = left; i < n; ++i)
      d[3][i] = static_cast<std::uint8_t>(row[i] - (row[i - bpp] >> 1));
    candidates = 4;
    std::memcpy(d[2], row, n);  // Up without a row above is None
  }
  std::uint64_t best_cost = ~std::uint64_t{0};
  int best = 0;
  for (int f = 0; f < candidates; ++f) {
    // Up would only tie with None here, so it is not costed.
    if (prev == nullptr && f == 2) continue;
    std::uint64_t cost = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t v = d[f][i];
      // Magnitude of the byte read as signed: 250 stands for -6 and costs 6.
      cost += v < 128 ? v : 256 - v;
    }
    // Strictly less, so a tie keeps the lower filter number.
    if (cost < best_cost) {
      best_cost = cost;
      best = f;
    }
  }
  out[0] = static_cast<std::uint8_t>(best);
  std::memcpy(out + 1, d[best], n);
}

}  // namespace qel::codec::png
