#pragma once

#include <time.h>

#include <cstdint>
#include <limits>

namespace qel {

// A file time in nanoseconds since the epoch. Those hold the years 1677 to
// 2262 only, and a file system may keep times well past either end: such a
// time reads as the latest (or earliest) instant the nanoseconds hold, the
// "far future" (or past) that compares after (or before) every other time.
inline std::int64_t NanosecondsSinceEpoch(const struct timespec& t) {
  constexpr std::int64_t kPerSecond = 1'000'000'000;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const auto seconds = static_cast<std::int64_t>(t.tv_sec);
  if (seconds >= kMax / kPerSecond) return kMax;
  if (seconds <= kMin / kPerSecond) return kMin;
  return seconds * kPerSecond + t.tv_nsec;
}

}  // namespace qel
