#pragma once

// Upper bounds on wall-clock time, which hold in plain builds only: the
// sanitizers slow a process down several times over, more on a busy machine,
// so a bound that shows "this did not wait for the timeout" in a plain build
// is noise there. Lower bounds ("this did wait") hold in every build and need
// no helper.

#include <chrono>
#include <limits>
#include <type_traits>

namespace qel::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
#else
inline constexpr bool kSanitizerBuild = false;
#endif

// `bound` in a plain build; in a sanitizer build a bound nothing reaches (a
// year, not the type's largest value, which would overflow when compared with
// a finer duration), so that EXPECT_LT(took, WallClockBound(500ms)) checks
// nothing there. For durations and plain numbers of milliseconds alike.
template <typename T>
constexpr T WallClockBound(T bound) {
  if constexpr (!kSanitizerBuild) {
    return bound;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::numeric_limits<T>::max();
  } else {
    return std::chrono::duration_cast<T>(std::chrono::hours(24 * 365));
  }
}

}  // namespace qel::testing
