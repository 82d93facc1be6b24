#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/raster.h"
#include "work/pool.h"

namespace qel::codec {

// A half-open range [begin, end) of lines of one resampling pass.
struct Band {
  std::int64_t begin;
  std::int64_t end;
  bool operator==(const Band&) const = default;
};

// Splits `lines` lines among `threads` threads: with band = lines / threads, the lines
// are cut into bands of that size from the end ([lines - band, lines), then the band
// before it, ...), the first band starting at 0 and possibly shorter. Only when
// threads > 1 and band > threads; otherwise one band holds every line.
std::vector<Band> SplitIntoBands(std::int64_t lines, int threads);

// The most bytes the weight tables of one pass from `source_length` to
// `target_length` positions take. They grow with the target length, about 13
// times a pixel's 4 bytes per position, so a long, thin picture needs far
// more for its tables than for its pixels.
std::uint64_t ResampleTableBytes(std::int64_t source_length, std::int64_t target_length);

// Scales `source` to `width` x `height` (both > 0, source not empty) with a Gaussian
// filter of support 1: a horizontal pass into an 8-bit intermediate raster of
// width x source.height, then a vertical pass. Each output channel is the weighted
// mean of its taps in double precision, rounded by adding 0.5, clamped to 0..255 and
// truncated. Each pass runs its bands (SplitIntoBands with `threads`) on `pool`. A pass
// whose length does not change is an exact copy and is skipped, so a source of the target
// size is returned as it is. Throws std::bad_alloc.
Raster ResampleGaussian(Raster source, std::int64_t width, std::int64_t height, int threads,
                        work::Pool& pool = work::Pool::Cpu());

// The same scaling for a source that arrives in bands of rows, so that the
// whole source never has to be held: each band goes through the horizontal
// pass as it arrives, into the intermediate raster (width x source height),
// and Finish runs the vertical pass. AddRows may be called from several
// threads at once for distinct rows; every source row must have been added
// once before Finish. Throws std::bad_alloc.
class BandedResampler {
 public:
  BandedResampler(std::int64_t source_width, std::int64_t source_height, std::int64_t width,
                  std::int64_t height);
  ~BandedResampler();
  BandedResampler(const BandedResampler&) = delete;
  BandedResampler& operator=(const BandedResampler&) = delete;

  // Source rows [first, first + count), 8-bit RGBA, `stride` bytes apart.
  void AddRows(std::int64_t first, std::int64_t count, const std::uint8_t* rgba,
               std::size_t stride);
  // The scaled picture; the resampler is spent.
  Raster Finish(work::Pool& pool, int threads);

 private:
  struct Taps;
  std::int64_t height_;
  Raster mid_;
  std::unique_ptr<Taps> horizontal_;  // null when the width stays
};

// Where the processor has AVX2, the horizontal pass uses it; the bytes are the same
// either way. Tests turn it off to check the portable kernels too. Not thread-safe.
void UseWideKernelsForTesting(bool enable);

}  // namespace qel::codec
