#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

namespace qel::sys {

// How the waits between attempts are spread. kFull: anywhere in
// [0, min(cap, base * 2^attempt)], which spreads many clients that failed
// together the most. kDecorrelated: in [base, 3 x the previous wait], at
// most `cap`, which never retries sooner than `base`.
enum class Jitter { kFull, kDecorrelated };

struct BackoffPolicy {
  std::chrono::milliseconds base{100};
  std::chrono::milliseconds cap{30000};
  Jitter jitter = Jitter::kFull;
};

// The waits before the attempts that follow a failure that may pass: capped
// exponential growth with jitter, so that the instances and connections
// that met one outage do not all come back at once. Small enough to keep
// one per queued job; a given seed always gives the same waits (tests).
// Not safe for concurrent use.
class Backoff {
 public:
  explicit Backoff(BackoffPolicy policy = {}) : Backoff(policy, FreshSeed()) {}
  Backoff(BackoffPolicy policy, std::uint64_t seed) : policy_(Checked(policy)), state_(seed) {}

  // The wait before the next attempt; each call counts one failure.
  std::chrono::milliseconds Next() {
    using std::chrono::milliseconds;
    const std::int64_t base = policy_.base.count();
    const std::int64_t cap = policy_.cap.count();
    std::int64_t wait = 0;
    if (policy_.jitter == Jitter::kFull) {
      std::int64_t ceiling = base;
      for (int i = 0; i < attempts_ && ceiling < cap; ++i) ceiling *= 2;
      wait = Between(0, std::min(ceiling, cap));
    } else {
      const std::int64_t previous = attempts_ == 0 ? base : previous_.count();
      wait = std::min(cap, Between(base, std::max(base, previous * 3)));
    }
    ++attempts_;
    previous_ = milliseconds(wait);
    return previous_;
  }

  // After a success: the next failure starts from `base` again.
  void Reset() {
    attempts_ = 0;
    previous_ = std::chrono::milliseconds(0);
  }

  int attempts() const { return attempts_; }
  const BackoffPolicy& policy() const { return policy_; }

 private:
  static BackoffPolicy Checked(BackoffPolicy policy) {
    policy.base = std::max(policy.base, std::chrono::milliseconds(0));
    policy.cap = std::max(policy.cap, policy.base);
    return policy;
  }

  // Seeds differ between threads and between calls on one thread.
  static std::uint64_t FreshSeed() {
    thread_local std::uint64_t next = std::random_device{}() * 0x9E3779B97F4A7C15ull | 1;
    return next += 0x9E3779B97F4A7C15ull;
  }

  // splitmix64: a few bytes of state, good enough to spread waits.
  std::uint64_t Random() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // Uniform in [low, high].
  std::int64_t Between(std::int64_t low, std::int64_t high) {
    if (high <= low) return low;
    const auto span = static_cast<std::uint64_t>(high - low) + 1;
    return low + static_cast<std::int64_t>(Random() % span);
  }

  BackoffPolicy policy_;
  std::uint64_t state_;
  int attempts_ = 0;
  std::chrono::milliseconds previous_{0};
};

}  // namespace qel::sys
