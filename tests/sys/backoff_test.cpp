#include "sys/backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <vector>

namespace qel::sys {
namespace {

using std::chrono::milliseconds;

std::vector<milliseconds> Waits(BackoffPolicy policy, std::uint64_t seed, int count) {
  Backoff backoff(policy, seed);
  std::vector<milliseconds> waits;
  for (int i = 0; i < count; ++i) waits.push_back(backoff.Next());
  return waits;
}

// Every wait lies in its jitter's range and under the cap, the ranges grow
// to the cap, and the waits spread over their range.
TEST(BackoffTest, WaitsStayInTheirJittersRangeUnderTheCap) {
  struct Case {
    Jitter jitter;
    milliseconds base, cap;
  };
  for (const Case& c : {Case{Jitter::kFull, milliseconds(10), milliseconds(1000)},
                        Case{Jitter::kDecorrelated, milliseconds(10), milliseconds(1000)},
                        Case{Jitter::kFull, milliseconds(500), milliseconds(500)},
                        Case{Jitter::kDecorrelated, milliseconds(1), milliseconds(30000)}}) {
    SCOPED_TRACE(static_cast<int>(c.jitter));
    std::set<std::int64_t> distinct;
    milliseconds longest{0};
    for (std::uint64_t seed = 1; seed <= 200; ++seed) {
      const auto waits = Waits({c.base, c.cap, c.jitter}, seed, 30);
      milliseconds previous = c.base;
      for (std::size_t i = 0; i < waits.size(); ++i) {
        const milliseconds wait = waits[i];
        EXPECT_LE(wait, c.cap);
        if (c.jitter == Jitter::kFull) {
          EXPECT_GE(wait.count(), 0);
          // At most base * 2^attempt.
          const std::int64_t ceiling =
              i < 40 ? std::min<std::int64_t>(c.base.count() << i, c.cap.count()) : c.cap.count();
          EXPECT_LE(wait.count(), ceiling) << "attempt " << i;
        } else {
          EXPECT_GE(wait, c.base);
          EXPECT_LE(wait.count(), std::max(c.base.count(), previous.count() * 3));
        }
        previous = wait;
        longest = std::max(longest, wait);
        if (i == waits.size() - 1) distinct.insert(wait.count());
      }
    }
    // The late waits reach near the cap and are spread, not one value.
    EXPECT_GE(longest.count(), c.cap.count() * 9 / 10);
    if (c.cap > c.base) {
      EXPECT_GT(distinct.size(), 20u);
    }
  }
}

TEST(BackoffTest, ASeedGivesTheSameWaitsAndResetStartsOver) {
  const BackoffPolicy policy{milliseconds(50), milliseconds(5000), Jitter::kDecorrelated};
  EXPECT_EQ(Waits(policy, 7, 20), Waits(policy, 7, 20));
  EXPECT_NE(Waits(policy, 7, 20), Waits(policy, 8, 20));

  Backoff full({milliseconds(100), milliseconds(100000), Jitter::kFull}, 3);
  for (int i = 0; i < 12; ++i) full.Next();
  EXPECT_EQ(full.attempts(), 12);
  full.Reset();
  EXPECT_EQ(full.attempts(), 0);
  EXPECT_LE(full.Next(), milliseconds(100));  // from the base again

  // Seeds of their own: two fresh back-offs do not move in step.
  Backoff a(policy), b(policy);
  std::vector<milliseconds> wa, wb;
  for (int i = 0; i < 10; ++i) {
    wa.push_back(a.Next());
    wb.push_back(b.Next());
  }
  EXPECT_NE(wa, wb);
}

}  // namespace
}  // namespace qel::sys
