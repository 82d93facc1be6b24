#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qel::s3 {

// A Content-Range of an S3 answer: "bytes FIRST-LAST/TOTAL" (has_span), or
// "bytes */TOTAL" as a 416 gives it. Every number is decimal; the span lies
// inside the total.
struct ContentRange {
  std::uint64_t first = 0, last = 0, total = 0;
  bool has_span = false;
};

// The header's value parsed, or nullopt for anything else (a span out of
// order or past the total, a missing or overlong number).
std::optional<ContentRange> ParseContentRange(std::string_view text);

}  // namespace qel::s3
