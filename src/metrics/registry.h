#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sys/mutex.h"

namespace qel::metrics {

// Counts and histograms are split into shards, one per group of threads, so
// that threads counting the same event at once do not fight over one cache
// line; a read adds the shards up.
inline constexpr int kShards = 16;

// The shard of the calling thread: threads are spread over the shards in the
// order they first count.
int ShardOfThisThread();

// A count that only goes up. One relaxed atomic add on the thread's shard per
// event: safe and cheap from any thread.
class Counter {
 public:
  void Inc(std::uint64_t n = 1) {
    shards_[ShardOfThisThread()].value.fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t Value() const;

 private:
  struct alignas(64) Shard {
    std::atomic<std::uint64_t> value{0};
  };
  Shard shards_[kShards];
};

// A value that goes up and down. Safe from any thread.
class Gauge {
 public:
  void Set(std::int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void Add(std::int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  void Sub(std::int64_t n) { value_.fetch_sub(n, std::memory_order_relaxed); }
  std::int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Observations counted into fixed buckets (upper bounds, ascending), with
// their sum. Observe is a bucket search and two relaxed atomic operations on
// the thread's shard; safe from any thread. A reader may see a count and a
// sum of slightly different moments.
class Histogram {
 public:
  explicit Histogram(std::vector<double> upper_bounds);
  void Observe(double value);
  void ObserveSeconds(std::chrono::nanoseconds d) {
    Observe(static_cast<double>(d.count()) * 1e-9);
  }

  const std::vector<double>& upper_bounds() const { return bounds_; }
  // Per-bucket (not cumulative) counts; the last is above every bound.
  std::vector<std::uint64_t> BucketCounts() const;
  double Sum() const;

 private:
  // Each shard: the sum (a double's bits) then one count per bucket, padded
  // to whole cache lines.
  std::atomic<std::uint64_t>* Shard(int i) const { return cells_ + i * stride_; }

  std::vector<double> bounds_;
  std::size_t stride_ = 0;
  std::unique_ptr<std::atomic<std::uint64_t>[]> storage_;
  std::atomic<std::uint64_t>* cells_ = nullptr;  // 64-byte aligned, within storage_
};

// Bounds for request and work durations, 0.5 ms to 60 s.
std::vector<double> DurationBuckets();

// Metrics of one name told apart by label values. With() finds or makes the
// child of those values under a mutex: callers on hot paths keep the
// reference it gives (children live as long as the family). The registry's
// lock, when both are held, is taken first (Expose walks the families).
template <typename M>
class Family {
 public:
  Family(std::string name, std::string help, std::vector<std::string> labels,
         std::function<std::unique_ptr<M>()> make)
      : name_(std::move(name)),
        help_(std::move(help)),
        labels_(std::move(labels)),
        make_(std::move(make)) {}

  M& With(std::initializer_list<std::string_view> values) EXCLUDES(mutex_) {
    std::vector<std::string> key(values.begin(), values.end());
    sys::MutexLock lock(mutex_);
    auto it = children_.find(key);
    if (it == children_.end()) it = children_.emplace(std::move(key), make_()).first;
    return *it->second;
  }

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& labels() const { return labels_; }

  // Calls `f(values, metric)` for each child, in order of label values.
  template <typename F>
  void ForEach(F&& f) const EXCLUDES(mutex_) {
    sys::MutexLock lock(mutex_);
    for (const auto& [values, metric] : children_) f(values, *metric);
  }

 private:
  const std::string name_, help_;
  const std::vector<std::string> labels_;
  const std::function<std::unique_ptr<M>()> make_;
  mutable sys::Mutex mutex_;
  std::map<std::vector<std::string>, std::unique_ptr<M>> children_ GUARDED_BY(mutex_);
};

// Owns metric families and writes them in the Prometheus text exposition
// format (version 0.0.4). Families are added at start-up and live as long as
// the registry; adding and exposing are safe from any thread.
class Registry {
 public:
  Family<Counter>& AddCounter(std::string name, std::string help,
                              std::vector<std::string> labels = {});
  Family<Gauge>& AddGauge(std::string name, std::string help, std::vector<std::string> labels = {});
  Family<Histogram>& AddHistogram(std::string name, std::string help,
                                  std::vector<std::string> labels, std::vector<double> bounds);
  // A gauge read when exposed, e.g. from /proc. `read` runs under the
  // registry's lock, so it takes no lock of its own.
  void AddComputedGauge(std::string name, std::string help, std::function<double()> read);
  // The same for a count that only goes up (the process's CPU time, say).
  void AddComputedCounter(std::string name, std::string help, std::function<double()> read);

  std::string Expose() const;

 private:
  struct Computed {
    std::string name, help;
    std::function<double()> read;
    const char* type;  // "gauge" or "counter"
  };
  mutable sys::Mutex mutex_;
  std::deque<Family<Counter>> counters_ GUARDED_BY(mutex_);
  std::deque<Family<Gauge>> gauges_ GUARDED_BY(mutex_);
  std::deque<Family<Histogram>> histograms_ GUARDED_BY(mutex_);
  std::deque<Computed> computed_ GUARDED_BY(mutex_);
  // Exposition order: the order families were added.
  std::vector<std::pair<char, std::size_t>> order_ GUARDED_BY(mutex_);
};

// A number as the text format writes it: integers without a fraction,
// "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);

// A label value with \, " and line feeds escaped.
std::string EscapeLabelValue(std::string_view v);

}  // namespace qel::metrics
