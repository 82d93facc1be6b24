#include "image.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "codec/cost.h"
#include "codec/jpeg_decoder.h"
#include "codec/jpeg_encoder.h"
#include "codec/jpeg_survey.h"
#include "codec/png_codec.h"
#include "codec/resample.h"
#include "mem/budget.h"
#include "work/pixel_budget.h"
#include "work/pool.h"

namespace qel {

const std::map<std::string, std::string, std::less<>> mimeTypes = {
    {"jpg", "image/jpg"},         {"jpeg", "image/jpeg"}, {"png", "image/png"},
    {"json", "application/json"}, {"html", "text/html"},  {"xml", "application/xml"},
};

std::string readMimeType(std::string_view path, std::string_view mime_type) {
  if (!mime_type.empty()) return std::string(mime_type);
  const std::size_t dot = path.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? path : path.substr(dot + 1);
  const auto it = mimeTypes.find(extension);
  return it != mimeTypes.end() ? it->second : "application/octet-stream";
}

namespace {

enum class Format { kPng, kJpeg, kUnknown };

// The resampling tables may take as much memory as a raster at the pixel
// limit, and never less than this, so that small limits bound pixels alone.
constexpr std::uint64_t kTableBytesFloor = std::uint64_t{64} << 20;

Format Recognise(std::string_view content) {
  constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
  if (content.starts_with(kPngSignature)) return Format::kPng;
  if (content.starts_with("\xff\xd8")) return Format::kJpeg;
  return Format::kUnknown;
}

std::string Dimensions(std::int64_t width, std::int64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace

Result<std::string> resizeImage(std::string_view content, std::int64_t height,
                                const ResizeOptions& options) {
  const Format format = Recognise(content);
  if (format == Format::kUnknown) return Error{"image: unknown format"};
  work::Pool& pool = options.pool ? *options.pool : work::Pool::Cpu();
  const int threads = options.threads > 0 ? options.threads : work::AvailableProcessors();

  const std::int64_t max_pixels =
      std::clamp<std::int64_t>(options.max_pixels, 0, kMaxImagePixelsCeiling);
  // A progressive JPEG is refused by its markers alone when it holds more
  // scans than allowed, and its passes beyond the first count as work.
  std::int64_t scan_work = 0;  // bytes
  codec::JpegSurvey survey;
  if (format == Format::kJpeg) {
    survey = codec::SurveyJpeg(content);
    if (survey.progressive && survey.scans > options.max_jpeg_scans) {
      return Error{"image: progressive JPEG of " + std::to_string(survey.scans) +
                   " scans exceeds the limit of " + std::to_string(options.max_jpeg_scans) +
                   " scans"};
    }
    if (survey.coefficients_visited > survey.coefficients) {
      scan_work = static_cast<std::int64_t>(std::min<std::uint64_t>(
          (survey.coefficients_visited - survey.coefficients) /
              static_cast<std::uint64_t>(kScanPassesPerDecode) * codec::kRasterBytesPerPixel,
          std::uint64_t{1} << 50));
    }
  }
  // Runs on the decoded header, before any pixels are allocated.
  std::int64_t width = 0;
  work::PixelBudget::Lease share;  // given back on every way out
  mem::Budget::Grant charged;      // released before the share
  // The bytes a decode of this format holds for a source of w x h.
  const auto DecodeBytes = [&](std::int64_t w, std::int64_t h) {
    return format == Format::kPng ? codec::PngDecodeBytes(content, w, h)
                                  : codec::JpegDecodeBytes(survey, w, h);
  };
  // Waits for the budget, when there is one; the source is still compressed.
  const auto TakeShare = [&](std::uint64_t work_bytes) -> Status {
    const std::int64_t bytes =
        static_cast<std::int64_t>(std::min<std::uint64_t>(work_bytes, std::uint64_t{1} << 50)) +
        scan_work;
    if (bytes == 0) return Status::Ok();
    if (options.admit) {
      // The caller holds (or will wait for) the share; the memory it takes
      // is charged only while the work really runs.
      Status admitted = options.admit(bytes, /*yields=*/scan_work > 0);
      if (admitted.ok() && options.memory != nullptr)
        charged = options.memory->Charge(static_cast<std::uint64_t>(bytes));
      return admitted;
    }
    if (options.budget == nullptr) return Status::Ok();
    // A decode whose scans add work lets ordinary pictures go first.
    auto lease =
        options.budget->Acquire(bytes, options.abandoned, /*yields=*/scan_work > 0, options.client);
    if (!lease) return lease.error();
    share = std::move(*lease);
    if (options.memory != nullptr)
      charged = options.memory->Charge(static_cast<std::uint64_t>(bytes));
    return Status::Ok();
  };
  const codec::SizeCheck check = [&](std::int64_t w, std::int64_t h) -> Status {
    std::int64_t pixels = 0;
    if (__builtin_mul_overflow(w, h, &pixels) || pixels > max_pixels) {
      return Error{"image: source of " + Dimensions(w, h) + " pixels exceeds the limit of " +
                   std::to_string(max_pixels) + " pixels"};
    }
    if (h == 0) return Error{"image: source height is 0"};
    std::int64_t product = 0;
    if (__builtin_mul_overflow(w, height, &product)) {
      return Error{"image: target width for height " + std::to_string(height) + " overflows"};
    }
    width = product / h;
    if (width <= 0 || w == 0) {
      // The empty picture, which PNG cannot hold: refused now, from the
      // header, with the encoder's own error, rather than after decoding a
      // source (of up to the pixel limit) only to throw it away. A JPEG is
      // still decoded, in bands, as a damaged one must fail: no raster of it
      // is ever held.
      if (format == Format::kPng) return codec::EncodePng(codec::Raster{}).error();
      return TakeShare(DecodeBytes(w, h));
    }
    if (__builtin_mul_overflow(width, height, &pixels) || pixels > max_pixels) {
      return Error{"image: target of " + Dimensions(width, height) +
                   " pixels exceeds the limit of " + std::to_string(max_pixels) + " pixels"};
    }
    // The weight tables grow with the target's sides, not its area.
    const std::uint64_t table_bytes = (width != w ? codec::ResampleTableBytes(w, width) : 0) +
                                      (height != h ? codec::ResampleTableBytes(h, height) : 0);
    if (table_bytes > std::max<std::uint64_t>(kTableBytesFloor, 4 * max_pixels)) {
      return Error{"image: scaling " + Dimensions(w, h) + " to " + Dimensions(width, height) +
                   " needs resampling tables beyond the limit of " + std::to_string(max_pixels) +
                   " pixels"};
    }
    return TakeShare(DecodeBytes(w, h) + codec::ScaleBytes(w, h, width, height));
  };
  if (format == Format::kPng) {
    Result<codec::Raster> decoded = codec::DecodePng(content, check, pool);
    if (!decoded) return decoded.error();
    codec::Raster scaled;
    if (width > 0 && !decoded->empty()) {
      scaled = codec::ResampleGaussian(std::move(*decoded), width, height, threads, pool);
    }
    return codec::EncodePng(scaled);
  }

  // A JPEG goes through the horizontal pass band by band as it is decoded,
  // so its whole source raster never exists.
  std::optional<codec::BandedResampler> resampler;
  const codec::SizeCheck prepare = [&](std::int64_t w, std::int64_t h) -> Status {
    if (Status s = check(w, h); !s) return s;
    if (width > 0 && w > 0) resampler.emplace(w, h, width, height);
    return Status::Ok();
  };
  Status decoded = codec::DecodeJpegInBands(
      content, prepare, pool,
      [&](std::int64_t first, std::int64_t count, const std::uint8_t* rgba, std::size_t stride) {
        if (resampler) resampler->AddRows(first, count, rgba, stride);
      },
      codec::JpegDecodeOptions{.banded = options.banded_jpeg});
  if (!decoded) return decoded.error();
  codec::Raster scaled;
  if (resampler) scaled = resampler->Finish(pool, threads);
  return codec::EncodeJpeg(scaled.pixels.get(), scaled.width, scaled.height, scaled.stride());
}

}  // namespace qel
