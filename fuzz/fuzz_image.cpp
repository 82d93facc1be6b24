// PNG or JPEG files of any shape, decoded and scaled under a small pixel
// limit: every outcome is a result or an error, and a result is a file of the
// source's format. Built twice: QEL_FUZZ_PNG puts the PNG signature before
// the input, otherwise the JPEG start-of-image marker goes there, so the
// mutations are spent on one decoder each.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "image.h"

namespace {

#ifdef QEL_FUZZ_PNG
constexpr std::string_view kMagic("\x89PNG\r\n\x1a\n", 8);
#else
constexpr std::string_view kMagic("\xff\xd8", 2);
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte asks for a height of 1 to 256; the rest follows the magic.
  const std::int64_t height = 1 + data[0];
  std::string file(kMagic);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (rest.starts_with(kMagic)) rest.remove_prefix(kMagic.size());  // seeds are whole files
  file.append(rest);

  qel::ResizeOptions options;
  options.max_pixels = 1 << 18;
  options.threads = 2;
  auto scaled = qel::resizeImage(file, height, options);
  if (!scaled) return 0;
  if (!std::string_view(*scaled).starts_with(kMagic)) std::abort();
  return 0;
}
