#include "s3/credentials_sources.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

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

  ~RefreshingProvider() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (refresher_.joinable()) refresher_.join();
  }

  // Held credentials that still work are returned at once, also when they
  // are due for refresh: the refresher fetches new ones meanwhile, so a slow
  // source holds up no caller while the old ones last.
  Result<Credentials> Get() override {
    std::unique_lock lock(mutex_);
    const Clock::time_point now = options_.now();
    if (cached_ && !DueForRefresh(*cached_, now)) return *cached_;
    if (cached_ && StillValid(*cached_, now)) {
      StartRefresherLocked();
      changed_.notify_all();
      return *cached_;
    }
    if (refreshing_) {
      if (cached_ && StillValid(*cached_, now)) return *cached_;
      const std::uint64_t generation = generation_;
      changed_.wait(lock, [&] { return generation_ != generation; });
      if (cached_ && StillValid(*cached_, options_.now())) return *cached_;
      return last_error_;
    }
    if (!cached_ && InFailureHold()) return last_error_;
    Result<Credentials> fetched = FetchLocked(lock);
    if (fetched) return fetched;
    if (cached_) return *cached_;
    return fetched;
  }

  Result<Credentials> GetWithoutWaiting() override {
    std::unique_lock lock(mutex_);
    StartRefresherLocked();
    const Clock::time_point now = options_.now();
    if (cached_ && StillValid(*cached_, now)) {
      // The refresher wakes by itself when they fall due; a clock that
      // jumped ahead is caught here.
      if (DueForRefresh(*cached_, now)) changed_.notify_all();
      return *cached_;
    }
    wanted_ = true;
    changed_.notify_all();
    return Error{"credentials are being fetched", ErrorCode::kWouldBlock};
  }

  void Prefetch() override {
    std::lock_guard lock(mutex_);
    StartRefresherLocked();
    wanted_ = true;
    changed_.notify_all();
  }

 private:
  bool DueForRefresh(const Credentials& c, Clock::time_point now) const {
    return c.expiration && now >= *c.expiration - options_.refresh_margin;
  }
  static bool StillValid(const Credentials& c, Clock::time_point now) {
    return !c.expiration || now < *c.expiration;
  }
  bool InFailureHold() const {
    return failed_at_ && std::chrono::steady_clock::now() - *failed_at_ < options_.failure_hold;
  }

  // Fetches with the lock released, then keeps the outcome. A failed
  // refresh leaves credentials that still work in use.
  Result<Credentials> FetchLocked(std::unique_lock<std::mutex>& lock) {
    refreshing_ = true;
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
      if (cached_ && !StillValid(*cached_, options_.now())) cached_.reset();
    }
    changed_.notify_all();
    return fetched;
  }

  void StartRefresherLocked() {
    if (!refresher_.joinable()) refresher_ = std::thread([this] { RefreshAhead(); });
  }

  // The background thread: fetches when nothing is held and someone asked,
  // or when the held credentials fall due; after a failure, not before the
  // hold has passed.
  void RefreshAhead() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      const Clock::time_point now = options_.now();
      const bool needed = cached_ ? DueForRefresh(*cached_, now) : wanted_;
      if (refreshing_ || !needed) {
        if (!refreshing_ && cached_ && cached_->expiration) {
          changed_.wait_for(lock, *cached_->expiration - options_.refresh_margin - now);
        } else {
          changed_.wait(lock);
        }
        continue;
      }
      if (InFailureHold()) {
        changed_.wait_until(lock, *failed_at_ + options_.failure_hold);
        continue;
      }
      wanted_ = false;
      // Its outcome is kept for the callers; nobody waits on it here.
      (void)FetchLocked(lock);
    }
  }

  const CredentialsFetch fetch_;
  const RefreshOptions options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool refreshing_ = false;
  bool wanted_ = false;
  bool stopping_ = false;
  std::uint64_t generation_ = 0;
  std::optional<Credentials> cached_;
  Error last_error_{"no credentials fetched yet"};
  std::optional<std::chrono::steady_clock::time_point> failed_at_;
  std::thread refresher_;  // last: it uses the members above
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
