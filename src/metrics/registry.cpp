/*
 * Counts events in sharded atomics and writes the metrics out as Prometheus text. A thread keeps
 * one shard index for its life and adds to that shard without a lock; readers sum over the shards.
 * The registry stores families in one deque per kind, and order_ records kind and index, so Expose
 * can walk them in the order they were added. Expose holds the registry's lock throughout and
 * takes a family's lock while visiting its children.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

namespace qel::metrics {
namespace {

// Help text is not quoted in the output, so double quotes stay as they are; a raw line feed would
// end the comment line early.
std::string EscapeHelp(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out.push_back(c);
  }
  return out;
}

void AppendHead(std::string& out, const std::string& name, const std::string& help,
                const char* type) {
  out += "# HELP " + name + " " + EscapeHelp(help) + "\n";
  out += "# TYPE " + name + " " + type + "\n";
}

// {a="x",b="y"} with an optional extra label last (le of histogram buckets).
std::string Labels(const std::vector<std::string>& names, const std::vector<std::string>& values,
                   std::string_view extra_name = {}, std::string_view extra_value = {}) {
  // Without labels the braces are left out altogether.
  if (names.empty() && extra_name.empty()) return "";
  std::string out = "{";
  // Names and values are paired by position, so With() must be given as many values as the family
  // has labels.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += names[i] + "=\"" + EscapeLabelValue(values[i]) + "\"";
  }
  if (!extra_name.empty()) {
    if (!names.empty()) out.push_back(',');
    // Not escaped: the one extra value passed in is a formatted number or "+Inf".
    out.append(extra_name).append("=\"").append(extra_value).append("\"");
  }
  out.push_back('}');
  return out;
}

}  // namespace

int ShardOfThisThread() {
  static std::atomic<int> next{0};
  // The number is drawn once per thread; the 17th thread shares shard 0 with the first. Sharing
  // costs speed, not correctness, as the cells are atomic.
  thread_local const int shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

// The shards are read one after another, so an Inc running meanwhile may or may not be in the
// total.
std::uint64_t Counter::Value() const {
  std::uint64_t total = 0;
  for (const Shard& s : shards_) total += s.value.load(std::memory_order_relaxed);
  return total;
}

Histogram::Histogram(std::vector<double> upper_bounds) : bounds_(std::move(upper_bounds)) {
  // Observe's binary search needs ascending bounds.
  std::sort(bounds_.begin(), bounds_.end());
  constexpr std::size_t kPerLine = 64 / sizeof(std::atomic<std::uint64_t>);
  // One cell for the sum, one per bound and one for values above them all, rounded up to whole
  // cache lines. 16 bounds need 18 cells, which become 24.
  stride_ = (bounds_.size() + 2 + kPerLine - 1) / kPerLine * kPerLine;
  // The extra line leaves room to move the start up to a 64-byte boundary.
  storage_ = std::make_unique<std::atomic<std::uint64_t>[]>(stride_ * kShards + kPerLine);
  auto address = reinterpret_cast<std::uintptr_t>(storage_.get());
  // An address 16 bytes past a boundary skips 48 bytes, or 6 cells; the outer remainder makes the
  // skip 0 when it is already aligned.
  cells_ = storage_.get() + ((64 - address % 64) % 64) / sizeof(std::atomic<std::uint64_t>);
  const std::uint64_t zero = std::bit_cast<std::uint64_t>(0.0);
  for (int i = 0; i < kShards; ++i) Shard(i)[0].store(zero, std::memory_order_relaxed);
}

void Histogram::Observe(double value) {
  // Finds the first bound not below the value, so a value equal to a bound belongs to that bucket,
  // as "le" asks. With bounds 1 and 2.5, 1 goes to bucket 0, 2 to bucket 1 and 3 to bucket 2, the
  // one above every bound.
  const std::size_t bucket =
      std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  std::atomic<std::uint64_t>* shard = Shard(ShardOfThisThread());
  shard[1 + bucket].fetch_add(1, std::memory_order_relaxed);
  std::uint64_t old = shard[0].load(std::memory_order_relaxed);
  // The cell holds a double's bits, so an integer add would spoil it. When another thread on this
  // shard changed the sum first, the failed exchange reloads old and the addition is done again.
  while (!shard[0].compare_exchange_weak(
      old, std::bit_cast<std::uint64_t>(std::bit_cast<double>(old) + value),
      std::memory_order_relaxed)) {
  }
}

std::vector<std::uint64_t> Histogram::BucketCounts() const {
  // One more than the bounds, for the values above them; cell 0 of a shard is the sum and is
  // skipped.
  std::vector<std::uint64_t> out(bounds_.size() + 1);
  for (int s = 0; s < kShards; ++s)
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] += Shard(s)[1 + i].load(std::memory_order_relaxed);
  return out;
}

double Histogram::Sum() const {
  double sum = 0;
  for (int s = 0; s < kShards; ++s)
    sum += std::bit_cast<double>(Shard(s)[0].load(std::memory_order_relaxed));
  return sum;
}

std::vector<double> DurationBuckets() {
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
}

std::string FormatValue(double v) {
  // Handled first because to_chars spells these "nan" and "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Gives the shortest text that reads back as the same double, in plain or exponent form: 0.5
  // stays "0.5", 0.0005 becomes "5e-04".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out.push_back(c);
  }
  return out;
}

Family<Counter>& Registry::AddCounter(std::string name, std::string help,
                                      std::vector<std::string> labels) {
  sys::MutexLock lock(mutex_);
  // Noted before the family is added, so the size is the index it will get. The deque keeps
  // earlier references valid as it grows, which callers rely on.
  order_.emplace_back('c', counters_.size());
  return counters_.emplace_back(std::move(name), std::move(help), std::move(labels),
                                [] { return std::make_unique<Counter>(); });
}

Family<Gauge>& Registry::AddGauge(std::string name, std::string help,
                                  std::vector<std::string> labels) {
  sys::MutexLock lock(mutex_);
  order_.emplace_back('g', gauges_.size());
  return gauges_.emplace_back(std::move(name), std::move(help), std::move(labels),
                              [] { return std::make_unique<Gauge>(); });
}

Family<Histogram>& Registry::AddHistogram(std::string name, std::string help,
                                          std::vector<std::string> labels,
                                          std::vector<double> bounds) {
  sys::MutexLock lock(mutex_);
  order_.emplace_back('h', histograms_.size());
  // The maker keeps its own copy of the bounds, since children are built later, when With() first
  // meets their labels.
  return histograms_.emplace_back(std::move(name), std::move(help), std::move(labels),
                                  [bounds] { return std::make_unique<Histogram>(bounds); });
}

void Registry::AddComputedGauge(std::string name, std::string help, std::function<double()> read) {
  sys::MutexLock lock(mutex_);
  // Computed gauges and counters share the kind 'x'; the type string stored with them tells them
  // apart.
  order_.emplace_back('x', computed_.size());
  computed_.push_back({std::move(name), std::move(help), std::move(read), "gauge"});
}

void Registry::AddComputedCounter(std::string name, std::string help,
                                  std::function<double()> read) {
  sys::MutexLock lock(mutex_);
  order_.emplace_back('x', computed_.size());
  computed_.push_back({std::move(name), std::move(help), std::move(read), "counter"});
}

std::string Registry::Expose() const {
  sys::MutexLock lock(mutex_);
  std::string out;
  for (auto [kind, index] : order_) {
    switch (kind) {
      case 'c': {
        const auto& f = counters_[index];
        // The head is written even when the family has no children yet.
        AppendHead(out, f.name(), f.help(), "counter");
        f.ForEach([&](const std::vector<std::string>& values, const Counter& c) {
          out += f.name() + Labels(f.labels(), values) + " " + std::to_string(c.Value()) + "\n";
        });
        break;
      }
      case 'g': {
        const auto& f = gauges_[index];
        AppendHead(out, f.name(), f.help(), "gauge");
        f.ForEach([&](const std::vector<std::string>& values, const Gauge& g) {
          out += f.name() + Labels(f.labels(), values) + " " + std::to_string(g.Value()) + "\n";
        });
        break;
      }
      case 'h': {
        const auto& f = histograms_[index];
        AppendHead(out, f.name(), f.help(), "histogram");
        f.ForEach([&](const std::vector<std::string>& values, const Histogram& h) {
          const auto counts = h.BucketCounts();
          std::uint64_t cumulative = 0;
          for (std::size_t i = 0; i < counts.size(); ++i) {
            // The format wants running totals: bucket counts 3, 2 and 1 come out as 3, 5 and 6.
            // The "+Inf" bucket and _count use the same total and so agree even while other
            // threads observe.
            cumulative += counts[i];
            const std::string le =
                i < h.upper_bounds().size() ? FormatValue(h.upper_bounds()[i]) : "+Inf";
            out += f.name() + "_bucket" + Labels(f.labels(), values, "le", le) + " " +
                   std::to_string(cumulative) + "\n";
          }
          out += f.name() + "_sum" + Labels(f.labels(), values) + " " + FormatValue(h.Sum()) + "\n";
          out += f.name() + "_count" + Labels(f.labels(), values) + " " +
                 std::to_string(cumulative) + "\n";
        });
        break;
      }
      default: {
        const auto& g = computed_[index];
        AppendHead(out, g.name, g.help, g.type);
        // The callback runs under the registry's lock; one that called back into this registry
        // would deadlock.
        out += g.name + " " + FormatValue(g.read()) + "\n";
      }
    }
  }
  return out;
}

}  // namespace qel::metrics
