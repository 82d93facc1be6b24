/*
 * Supplies credentials from memory, either fixed ones or ones fetched on demand and renewed ahead
 * of their expiry. In RefreshingProvider the first caller to find the cached copy absent or due
 * runs the fetch with the mutex released. Others meanwhile return a copy that still works, or wait
 * for that fetch to end. A failure is kept too, so waiters share it and later callers without a
 * copy get it for a while instead of fetching again.
 */
#include "s3/credentials_sources.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>

namespace qel::s3 {
namespace {

using Clock = std::chrono::system_clock;

class StaticProvider : public CredentialsProvider {
 public:
  explicit StaticProvider(Credentials credentials) : credentials_(std::move(credentials)) {}
  Result<Credentials> Get() override { return credentials_; }

 private:
  const Credentials credentials_;
};

class RefreshingProvider : public CredentialsProvider {
 public:
  RefreshingProvider(CredentialsFetch fetch, RefreshOptions options)
      : fetch_(std::move(fetch)), options_(std::move(options)) {}

  Result<Credentials> Get() override {
    std::unique_lock lock(mutex_);
    const Clock::time_point now = options_.now();
    if (cached_ && !DueForRefresh(*cached_, now)) return *cached_;
    if (refreshing_) {
      if (cached_ && StillValid(*cached_, now)) return *cached_;
      // Waiters compare the generation and not refreshing_, because another thread may have
      // started the next fetch before a woken waiter gets the mutex.
      const std::uint64_t generation = generation_;
      changed_.wait(lock, [&] { return generation_ != generation; });
      if (cached_ && StillValid(*cached_, options_.now())) return *cached_;
      return last_error_;
    }
    // The hold is measured on the steady clock, so setting the system time cannot stretch or cut
    // it.
    if (!cached_ && failed_at_ &&
        std::chrono::steady_clock::now() - *failed_at_ < options_.failure_hold) {
      return last_error_;
    }

    refreshing_ = true;
    // The fetch may be slow, so it runs unlocked; refreshing_ is what keeps a second one from
    // starting.
    lock.unlock();
    Result<Credentials> fetched = Error{"credentials fetch failed"};
    try {
      fetched = fetch_();
    } catch (const std::exception& e) {
      fetched = Error{std::string("credentials fetch failed: ") + e.what()};
    }
    lock.lock();
    refreshing_ = false;
    ++generation_;
    if (fetched) {
      cached_ = *fetched;
      failed_at_.reset();
    } else {
      last_error_ = fetched.error();
      failed_at_ = std::chrono::steady_clock::now();
    }
    changed_.notify_all();
    if (fetched) return fetched;
    // A failed refresh leaves credentials that still work in use.
    if (cached_ && StillValid(*cached_, options_.now())) return *cached_;
    // Dropping the expired copy lets the failure hold above apply to the next calls, since it
    // needs an empty cache.
    cached_.reset();
    return fetched;
  }

 private:
  bool DueForRefresh(const Credentials& c, Clock::time_point now) const {
    return c.expiration && now >= *c.expiration - options_.refresh_margin;
  }
  static bool StillValid(const Credentials& c, Clock::time_point now) {
    return !c.expiration || now < *c.expiration;
  }

  const CredentialsFetch fetch_;
  const RefreshOptions options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool refreshing_ = false;
  std::uint64_t generation_ = 0;
  std::optional<Credentials> cached_;
  Error last_error_{"no credentials fetched yet"};
  std::optional<std::chrono::steady_clock::time_point> failed_at_;
};

}  // namespace

std::shared_ptr<CredentialsProvider> NewStaticProvider(Credentials credentials) {
  return std::make_shared<StaticProvider>(std::move(credentials));
}

std::shared_ptr<CredentialsProvider> NewRefreshingProvider(CredentialsFetch fetch,
                                                           RefreshOptions options) {
  return std::make_shared<RefreshingProvider>(std::move(fetch), std::move(options));
}

}  // namespace qel::s3
