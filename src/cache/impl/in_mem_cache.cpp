#include "cache/impl/in_mem_cache.h"

#include <limits>

namespace qel::cache {
namespace {

// How many expired entries a Set may drop from the cold end on its way, so
// that a Set never pays for a whole sweep at once.
constexpr int kExpiredDropsPerSet = 4;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<size_t> ParseByteSize(std::string_view text) {
  size_t digits = 0;
  size_t value = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    size_t d = static_cast<size_t>(text[digits] - '0');
    if (value > (std::numeric_limits<size_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  std::string_view unit = text.substr(digits);
  int shift = -1;
  if (unit.empty() || EqualsIgnoreCase(unit, "b")) shift = 0;
  for (auto [name, bits] :
       {std::pair{"k", 10}, {"kib", 10}, {"m", 20}, {"mib", 20}, {"g", 30}, {"gib", 30}})
    if (EqualsIgnoreCase(unit, name)) shift = bits;
  if (shift < 0 || value == 0) return std::nullopt;
  if (value > (std::numeric_limits<size_t>::max() >> shift)) return std::nullopt;
  return value << shift;
}

inMemCache::inMemCache(Clock clock, size_t max_bytes)
    : clock_(std::move(clock)), shard_max_bytes_(max_bytes / kShards) {}

std::chrono::steady_clock::time_point inMemCache::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

inMemCache::Shard& inMemCache::ShardFor(std::string_view key) {
  return shards_[KeyHash{}(key) % kShards];
}

void inMemCache::Erase(Shard& shard, Lru::iterator it) {
  shard.bytes -= it->Charge();
  shard.index.erase(std::string_view(it->key));
  shard.lru.erase(it);
}

Result<std::string> inMemCache::Get(std::string_view key) {
  Shard& shard = ShardFor(key);
  sys::MutexLock guard(shard.mutex);
  // Read the clock under the lock so a Set that lands first is never judged
  // against an older reading.
  auto now = Now();
  auto found = shard.index.find(key);
  if (found == shard.index.end()) return Error{"no value for given key"};
  Lru::iterator it = found->second;
  if (it->expiration < now) {
    Erase(shard, it);
    return Error{"no value for given key"};
  }
  shard.lru.splice(shard.lru.begin(), shard.lru, it);
  return it->value;
}

Status inMemCache::Set(std::string_view key, std::string_view value,
                       std::chrono::nanoseconds expiration) {
  const size_t charge = key.size() + value.size() + kEntryOverhead;
  // Built before the lock: copying a long key or value is the slow part.
  inMemEntry fresh{std::string(key), std::string(value), {}};
  Shard& shard = ShardFor(key);
  sys::MutexLock guard(shard.mutex);
  auto now = Now();
  fresh.expiration = now + expiration;
  if (auto found = shard.index.find(key); found != shard.index.end()) Erase(shard, found->second);
  for (int i = 0; i < kExpiredDropsPerSet && !shard.lru.empty(); ++i) {
    auto coldest = std::prev(shard.lru.end());
    if (!(coldest->expiration < now)) break;
    Erase(shard, coldest);
  }
  // An entry larger than the whole share is not kept: keeping it would empty
  // the shard for one value. The caller sees a miss next time, as after an
  // eviction.
  if (charge > shard_max_bytes_) return Status::Ok();
  while (shard.bytes + charge > shard_max_bytes_) Erase(shard, std::prev(shard.lru.end()));
  shard.lru.push_front(std::move(fresh));
  shard.index.emplace(std::string_view(shard.lru.front().key), shard.lru.begin());
  shard.bytes += charge;
  return Status::Ok();
}

size_t inMemCache::ChargedBytes() {
  size_t total = 0;
  for (Shard& shard : shards_) {
    sys::MutexLock guard(shard.mutex);
    total += shard.bytes;
  }
  return total;
}

std::unique_ptr<Manager> newInMemCache(size_t max_bytes) {
  return std::make_unique<inMemCache>(nullptr, max_bytes);
}

}  // namespace qel::cache
