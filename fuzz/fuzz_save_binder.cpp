// The save body binder fed in random pieces must bind exactly what it binds
// from the body in one piece: same outcome, same fields, same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "save/save_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the cut points; the rest is the body.
  const std::uint32_t seed = data[0] | (data[1] << 8);
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

  auto whole = qel::BindLegacySave(body);

  qel::LegacySaveBinder binder(body.size());
  std::uint32_t state = seed * 2654435761u + 1;
  std::size_t pos = 0;
  while (pos < body.size()) {
    state = state * 1103515245u + 12345u;
    const std::size_t piece = 1 + (state >> 16) % 17;
    const std::size_t n = piece < body.size() - pos ? piece : body.size() - pos;
    const bool more = binder.Feed(body.substr(pos, n));
    pos += n;
    if (!more) break;
  }
  auto pieces = binder.Finish();

  if (whole.ok() != pieces.ok()) std::abort();
  if (!whole) return 0;
  if (whole->Content != pieces->Content || whole->Path != pieces->Path ||
      whole->Properties.Height != pieces->Properties.Height ||
      whole->Properties.Overwrite != pieces->Properties.Overwrite ||
      whole->Properties.MimeType != pieces->Properties.MimeType)
    std::abort();
  return 0;
}
