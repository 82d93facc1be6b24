#include "codec/resample.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qel::codec {
namespace {

constexpr double kSupport = 1.0;

// Gaussian weight of the filter: 0 from |t| = 1 on, else
// (0.5^((2|t|)^2) - 0.5^4) / (1 - 0.5^4). The square is formed as the product x * x and
// passed to std::pow; the results are fixed to the last bit, so keep this form.
double Gaussian(double t) {
  t = std::abs(t);
  if (t >= 1.0) return 0.0;
  const double x = 2.0 * t;
  return (std::pow(0.5, x * x) - std::pow(0.5, 2.0 * 2.0)) / (1.0 - std::pow(0.5, 2.0 * 2.0));
}

// Taps of one pass: for target position x, source positions first[x] ..
// first[x] + count[x] - 1 with weights weights[offset[x] ..] and their sum.
// Zero weights at either end of a window are dropped: adding w × v = +0 changes no
// sum, so the sums are bit-identical to those over the full window.
struct Taps {
  std::vector<std::int64_t> first;
  std::vector<std::int32_t> count;
  std::vector<std::size_t> offset;
  std::vector<double> weights;
  std::vector<double> sum;
};

Taps ComputeTaps(std::int64_t n, std::int64_t m) {
  const double ratio = static_cast<double>(n) / static_cast<double>(m);
  const double scale = std::max(ratio, 1.0);
  const double radius = std::ceil(scale * kSupport);
  Taps taps;
  taps.first.resize(m);
  taps.count.resize(m);
  taps.offset.resize(m);
  taps.sum.resize(m);
  taps.weights.reserve(static_cast<std::size_t>(m) * 3 + 2 * static_cast<std::size_t>(n));
  std::vector<double> window;
  for (std::int64_t x = 0; x < m; ++x) {
    const double c = (static_cast<double>(x) + 0.5) * ratio - 0.5;
    std::int64_t first = static_cast<std::int64_t>(c - radius + 0.5);
    if (first < 0) first = 0;
    std::int64_t last = static_cast<std::int64_t>(c + radius);
    if (last >= n) last = n - 1;
    window.clear();
    double sum = 0;
    for (std::int64_t i = first; i <= last; ++i) {
      const double w = Gaussian((static_cast<double>(i) - c) / scale);
      sum += w;
      window.push_back(w);
    }
    std::size_t lo = 0;
    std::size_t hi = window.size();
    while (lo < hi && window[lo] == 0.0) ++lo;
    while (hi > lo && window[hi - 1] == 0.0) --hi;
    taps.first[x] = first + static_cast<std::int64_t>(lo);
    taps.count[x] = static_cast<std::int32_t>(hi - lo);
    taps.offset[x] = taps.weights.size();
    taps.sum[x] = sum;
    taps.weights.insert(taps.weights.end(), window.begin() + lo, window.begin() + hi);
  }
  return taps;
}

inline std::uint8_t ToByte(double mean) {
  double v = mean + 0.5;
  if (v > 255.0) v = 255.0;
  if (v < 0.0) v = 0.0;
  return static_cast<std::uint8_t>(v);
}

// `kRows` rows at once scaled along x: the rows share the weights and give the
// accumulations independent chains to overlap, while each sum still grows in
// ascending source order.
template <int kRows>
void HorizontalRows(const std::uint8_t* src, std::size_t stride, Raster& dst, const Taps& taps,
                    std::int64_t y) {
  const std::uint8_t* s[kRows];
  std::uint8_t* d[kRows];
  for (int r = 0; r < kRows; ++r) {
    s[r] = src + static_cast<std::size_t>(r) * stride;
    d[r] = dst.row(y + r);
  }
  const std::int64_t m = dst.width;
  for (std::int64_t x = 0; x < m; ++x) {
    const double* w = taps.weights.data() + taps.offset[x];
    const std::size_t first = 4 * static_cast<std::size_t>(taps.first[x]);
    const std::int32_t count = taps.count[x];
    double acc[kRows][4] = {};
    for (std::int32_t k = 0; k < count; ++k) {
      const double wk = w[k];
      for (int r = 0; r < kRows; ++r) {
        const std::uint8_t* p = s[r] + first + 4 * k;
        for (int ch = 0; ch < 4; ++ch) acc[r][ch] += wk * p[ch];
      }
    }
    const double sum = taps.sum[x];
    for (int r = 0; r < kRows; ++r) {
      for (int ch = 0; ch < 4; ++ch) d[r][4 * x + ch] = ToByte(acc[r][ch] / sum);
    }
  }
}

#if defined(__x86_64__)
// The same arithmetic four lanes wide: one register holds a pixel's R, G, B, A.
// Only multiplies, adds and a division per lane, as above (no fused multiply-add), so
// the bytes are those of the portable form.
template <int kRows>
__attribute__((target("avx2"))) void HorizontalRowsAvx2(const std::uint8_t* src, std::size_t stride,
                                                        Raster& dst, const Taps& taps,
                                                        std::int64_t y) {
  const std::uint8_t* s[kRows];
  std::uint8_t* d[kRows];
  for (int r = 0; r < kRows; ++r) {
    s[r] = src + static_cast<std::size_t>(r) * stride;
    d[r] = dst.row(y + r);
  }
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d low = _mm256_setzero_pd();
  const __m256d high = _mm256_set1_pd(255.0);
  const std::int64_t m = dst.width;
  for (std::int64_t x = 0; x < m; ++x) {
    const double* w = taps.weights.data() + taps.offset[x];
    const std::size_t first = 4 * static_cast<std::size_t>(taps.first[x]);
    const std::int32_t count = taps.count[x];
    __m256d acc[kRows];
    for (int r = 0; r < kRows; ++r) acc[r] = _mm256_setzero_pd();
    for (std::int32_t k = 0; k < count; ++k) {
      const __m256d wk = _mm256_set1_pd(w[k]);
      for (int r = 0; r < kRows; ++r) {
        std::int32_t bytes;
        std::memcpy(&bytes, s[r] + first + 4 * k, 4);
        const __m256d v = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(bytes)));
        acc[r] = _mm256_add_pd(acc[r], _mm256_mul_pd(wk, v));
      }
    }
    const __m256d sum = _mm256_set1_pd(taps.sum[x]);
    for (int r = 0; r < kRows; ++r) {
      __m256d v = _mm256_add_pd(_mm256_div_pd(acc[r], sum), half);
      v = _mm256_min_pd(_mm256_max_pd(v, low), high);
      const __m128i i32 = _mm256_cvttpd_epi32(v);
      const std::int32_t packed =
          _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packus_epi32(i32, i32), _mm_setzero_si128()));
      std::memcpy(d[r] + 4 * x, &packed, 4);
    }
  }
}

__attribute__((target("avx2"))) void HorizontalBandAvx2(const std::uint8_t* src, std::size_t stride,
                                                        Raster& dst, const Taps& taps, Band band) {
  std::int64_t y = band.begin;
  for (; y + 4 <= band.end; y += 4, src += 4 * stride)
    HorizontalRowsAvx2<4>(src, stride, dst, taps, y);
  for (; y < band.end; ++y, src += stride) HorizontalRowsAvx2<1>(src, stride, dst, taps, y);
}

bool DetectAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif

bool use_wide_kernels = true;

// Source rows scaled along x into rows [band.begin, band.end) of `dst`; `src`
// is the first of them, `stride` bytes from one row to the next.
void HorizontalBand(const std::uint8_t* src, std::size_t stride, Raster& dst, const Taps& taps,
                    Band band) {
#if defined(__x86_64__)
  static const bool has_avx2 = DetectAvx2();
  if (has_avx2 && use_wide_kernels) return HorizontalBandAvx2(src, stride, dst, taps, band);
#endif
  std::int64_t y = band.begin;
  for (; y + 4 <= band.end; y += 4, src += 4 * stride) HorizontalRows<4>(src, stride, dst, taps, y);
  for (; y < band.end; ++y, src += stride) HorizontalRows<1>(src, stride, dst, taps, y);
}

// Rows [band.begin, band.end) of `dst` from columns of `src` scaled along y,
// a strip of columns at a time so that the sums fit in a small, fixed buffer
// whatever the width. Each sum still grows in ascending source row order.
void VerticalBand(const Raster& src, Raster& dst, const Taps& taps, Band band) {
  constexpr std::size_t kStrip = 2048;
  double acc[kStrip];
  const std::size_t n = dst.stride();
  for (std::int64_t y = band.begin; y < band.end; ++y) {
    const double* w = taps.weights.data() + taps.offset[y];
    const std::int64_t first = taps.first[y];
    const std::int32_t count = taps.count[y];
    const double sum = taps.sum[y];
    std::uint8_t* d = dst.row(y);
    for (std::size_t from = 0; from < n; from += kStrip) {
      const std::size_t width = std::min(kStrip, n - from);
      {
        const std::uint8_t* s = src.row(first) + from;
        const double w0 = w[0];
        for (std::size_t k = 0; k < width; ++k) acc[k] = w0 * s[k];
      }
      for (std::int32_t j = 1; j < count; ++j) {
        const std::uint8_t* s = src.row(first + j) + from;
        const double wj = w[j];
        for (std::size_t k = 0; k < width; ++k) acc[k] += wj * s[k];
      }
      for (std::size_t k = 0; k < width; ++k) d[from + k] = ToByte(acc[k] / sum);
    }
  }
}

// Runs fn(band) for every band on `pool` (the calling thread taking part) and
// returns once all have finished.
template <typename Fn>
void RunBands(work::Pool& pool, const std::vector<Band>& bands, const Fn& fn) {
  pool.ParallelFor(bands.size(), [&](std::size_t i) { fn(bands[i]); });
}

// `mid` scaled along y to `height` rows (returned as it is when it has them).
Raster VerticalPass(Raster mid, std::int64_t height, int threads, work::Pool& pool) {
  if (height == mid.height) return mid;
  const Taps taps = ComputeTaps(mid.height, height);
  Raster out = Raster::Allocate(mid.width, height);
  RunBands(pool, SplitIntoBands(height, threads),
           [&](Band band) { VerticalBand(mid, out, taps, band); });
  return out;
}

}  // namespace

std::uint64_t ResampleTableBytes(std::int64_t source_length, std::int64_t target_length) {
  if (source_length <= 0 || target_length <= 0) return 0;
  // Per target position: first, count, offset and sum; the weights take at
  // most 3 per target position and 2 per source position (ComputeTaps
  // reserves exactly that, so the vector never grows past it).
  const auto m = static_cast<unsigned __int128>(target_length);
  const auto n = static_cast<unsigned __int128>(source_length);
  const unsigned __int128 bytes =
      m * (sizeof(std::int64_t) + sizeof(std::int32_t) + sizeof(std::size_t) + sizeof(double)) +
      (3 * m + 2 * n) * sizeof(double);
  const unsigned __int128 most = std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes < most ? bytes : most);
}

std::vector<Band> SplitIntoBands(std::int64_t lines, int threads) {
  const std::int64_t p = threads;
  const std::int64_t band = p > 0 ? lines / p : lines;
  if (p <= 1 || band <= p) return {Band{0, lines}};
  std::vector<Band> bands;
  for (std::int64_t end = lines; end > 0; end -= band) {
    bands.push_back(Band{std::max<std::int64_t>(0, end - band), end});
  }
  return bands;
}

void UseWideKernelsForTesting(bool enable) {
  use_wide_kernels = enable;
}

Raster ResampleGaussian(Raster source, std::int64_t width, std::int64_t height, int threads,
                        work::Pool& pool) {
  Raster mid;
  if (width == source.width) {
    mid = std::move(source);
  } else {
    const Taps taps = ComputeTaps(source.width, width);
    mid = Raster::Allocate(width, source.height);
    RunBands(pool, SplitIntoBands(source.height, threads), [&](Band band) {
      HorizontalBand(source.row(band.begin), source.stride(), mid, taps, band);
    });
  }
  return VerticalPass(std::move(mid), height, threads, pool);
}

struct BandedResampler::Taps : codec::Taps {};

BandedResampler::BandedResampler(std::int64_t source_width, std::int64_t source_height,
                                 std::int64_t width, std::int64_t height)
    : height_(height), mid_(Raster::Allocate(width, source_height)) {
  if (width != source_width) horizontal_.reset(new Taps{ComputeTaps(source_width, width)});
}

BandedResampler::~BandedResampler() = default;

void BandedResampler::AddRows(std::int64_t first, std::int64_t count, const std::uint8_t* rgba,
                              std::size_t stride) {
  if (horizontal_ != nullptr) {
    HorizontalBand(rgba, stride, mid_, *horizontal_, Band{first, first + count});
    return;
  }
  for (std::int64_t y = 0; y < count; ++y) {
    std::memcpy(mid_.row(first + y), rgba + static_cast<std::size_t>(y) * stride, mid_.stride());
  }
}

Raster BandedResampler::Finish(work::Pool& pool, int threads) {
  return VerticalPass(std::move(mid_), height_, threads, pool);
}

}  // namespace qel::codec
