#pragma once

#include <cstdint>

namespace qel {

// One "bytes=" range as a reader asks for it, before the size of what it
// reads is known: bytes first..last (inclusive), from `first` to the end, or
// the last `suffix` bytes. The HTTP layer parses it, the stores pass it on.
struct RangeSpec {
  enum Kind { kSpan, kFrom, kSuffix };
  Kind kind = kSpan;
  std::uint64_t first = 0;   // kSpan, kFrom
  std::uint64_t last = 0;    // kSpan; never below `first`
  std::uint64_t suffix = 0;  // kSuffix

  static RangeSpec Span(std::uint64_t first, std::uint64_t last) { return {kSpan, first, last, 0}; }
  static RangeSpec From(std::uint64_t first) { return {kFrom, first, 0, 0}; }
  static RangeSpec Suffix(std::uint64_t length) { return {kSuffix, 0, 0, length}; }
};

}  // namespace qel
