#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "config/defaults.h"
#include "sys/result.h"

namespace qel {

namespace mem {
class Budget;
}  // namespace mem
namespace work {
class PixelBudget;
class Pool;
}  // namespace work

// MIME types by file extension, compared exactly and case-sensitively.
extern const std::map<std::string, std::string, std::less<>> mimeTypes;

// Returns `mime_type` when it is not empty. Otherwise looks up the text after the last
// "." of `path` in mimeTypes (the whole path when it holds no "."; directories are not
// special), falling back to "application/octet-stream".
std::string readMimeType(std::string_view path, std::string_view mime_type);

// Largest pixel limit that resizeImage honours; a larger one is taken as this.
inline constexpr std::int64_t kMaxImagePixelsCeiling = std::int64_t{1} << 32;

// Scan passes over a picture's coefficients that cost about as much as one
// whole decode of it: a pass that refines or skips coefficients does little
// per block next to the inverse transform, colour conversion and resampling
// every decode does once.
inline constexpr std::int64_t kScanPassesPerDecode = 8;

struct ResizeOptions {
  // Largest source or target raster accepted, in pixels. The resampler's
  // weight tables are bounded by it too: they may take no more memory than a
  // raster of this many pixels (or 64 MiB, when that is more).
  std::int64_t max_pixels = config::defaults::max_image_pixels;
  // Most scans a progressive JPEG may hold; one with more is refused before
  // any scan is decoded (each scan is a pass over the whole picture).
  std::int64_t max_jpeg_scans = config::defaults::jpeg_max_scans;
  // Whether JPEGs are reconstructed in bands on the pool while they are
  // decoded; off, the library decodes each on the calling thread.
  bool banded_jpeg = config::defaults::jpeg_banded_decode;
  // Bands per parallel pass; 0 means the processors available to the process.
  int threads = 0;
  // Where the parallel parts run; null means the process-wide pool.
  work::Pool* pool = nullptr;
  // When set, each picture takes from it, before it is decoded, the bytes
  // its decode, scaling and encoding hold at their peak (codec/cost.h), and
  // gives them back when it is done. A JPEG whose scans pass over its
  // coefficients more than once takes more: a raster's bytes for an eighth
  // of its pixels for every further pass (see kScanPassesPerDecode), so that
  // costly decodes wait for room rather than crowd the processors.
  work::PixelBudget* budget = nullptr;
  // When set, a picture granted its share also charges the bytes to this
  // budget while it works, so that what can do without (read-ahead) gives
  // way to it.
  mem::Budget* memory = nullptr;
  // Whose picture it is (the client's address): the budget grants waiting
  // shares in turns over the clients.
  std::string client = {};
  // Asked while the picture waits for its share; true gives up the place
  // (the client went away) and the call fails.
  std::function<bool()> abandoned = nullptr;
  // When set, asked for the picture's share instead of `budget` (its cost in bytes,
  // and whether it lets ordinary pictures go first), from the header, before
  // any pixels are decoded: a caller that holds the share already lets the
  // work go on (Ok); any Error ends the call with it, so a caller that waits
  // for the budget without a thread answers kWouldBlock and comes back with
  // the share.
  std::function<Status(std::int64_t cost, bool yields)> admit = nullptr;
};

// Decodes a PNG or JPEG, scales it to `height` (> 0) with the width following the
// aspect ratio (source width × height ÷ source height, truncated) and encodes it again:
// PNG stays PNG, JPEG becomes a baseline JPEG at quality 75. A target width of 0 gives
// the empty picture, which PNG refuses and JPEG writes as headers only.
// Errors: "image: unknown format", the decoders' and encoders' errors, a source of
// height 0, and sources, targets or resampling tables above options.max_pixels
// and a PNG's empty target (each refused from the header, before any pixels are
// decoded or allocated and before the budget is asked), progressive JPEGs of more than
// options.max_jpeg_scans scans (refused before any scan is decoded), and giving up
// while waiting for the budget. Safe to call from many threads at once.
Result<std::string> resizeImage(std::string_view content, std::int64_t height,
                                const ResizeOptions& options = {});

}  // namespace qel
