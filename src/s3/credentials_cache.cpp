#include "s3/credentials_sources.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <thread>

#include "sys/mutex.h"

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
    std::thread refresher;
    {
      sys::MutexLock lock(mutex_);
      stopping_ = true;
      refresher = std::move(refresher_);
    }
    changed_.NotifyAll();
    if (refresher.joinable()) refresher.join();
  }

  // Held credentials that still work are returned at once, also when they
  // are due for refresh: the refresher fetches new ones meanwhile, so a slow
  // source holds up no caller while the old ones last.
  Result<Credentials> Get() EXCLUDES(mutex_) override {
    sys::MutexLock lock(mutex_);
    const Clock::time_point now = options_.now();
    if (cached_ && !DueForRefresh(*cached_, now)) return *cached_;
    if (cached_ && StillValid(*cached_, now)) {
      StartRefresherLocked();
      changed_.NotifyAll();
      return *cached_;
    }
    if (refreshing_) {
      if (cached_ && StillValid(*cached_, now)) return *cached_;
      const std::uint64_t generation = generation_;
      while (generation_ == generation) changed_.Wait(mutex_);
      if (cached_ && StillValid(*cached_, options_.now())) return *cached_;
      return last_error_;
    }
    if (!cached_ && InFailureHold()) return last_error_;
    Result<Credentials> fetched = FetchLocked();
    if (fetched) return fetched;
    if (cached_) return *cached_;
    return fetched;
  }

  Result<Credentials> GetWithoutWaiting() EXCLUDES(mutex_) override {
    sys::MutexLock lock(mutex_);
    StartRefresherLocked();
    const Clock::time_point now = options_.now();
    if (cached_ && StillValid(*cached_, now)) {
      // The refresher wakes by itself when they fall due; a clock that
      // jumped ahead is caught here.
      if (DueForRefresh(*cached_, now)) changed_.NotifyAll();
      return *cached_;
    }
    wanted_ = true;
    changed_.NotifyAll();
    return Error{"credentials are being fetched", ErrorCode::kWouldBlock};
  }

  void Prefetch() EXCLUDES(mutex_) override {
    sys::MutexLock lock(mutex_);
    StartRefresherLocked();
    wanted_ = true;
    changed_.NotifyAll();
  }

 private:
  bool DueForRefresh(const Credentials& c, Clock::time_point now) const {
    return c.expiration && now >= *c.expiration - options_.refresh_margin;
  }
  static bool StillValid(const Credentials& c, Clock::time_point now) {
    return !c.expiration || now < *c.expiration;
  }
  bool InFailureHold() const REQUIRES(mutex_) {
    return failed_at_ && std::chrono::steady_clock::now() - *failed_at_ < options_.failure_hold;
  }

  // Fetches with the lock released, then keeps the outcome. A failed
  // refresh leaves credentials that still work in use.
  Result<Credentials> FetchLocked() REQUIRES(mutex_) {
    refreshing_ = true;
    Result<Credentials> fetched = Error{"credentials fetch failed"};
    {
      sys::MutexUnlock unlocked(mutex_);
      try {
        fetched = fetch_();
      } catch (const std::exception& e) {
        fetched = Error{std::string("credentials fetch failed: ") + e.what()};
      }
    }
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
    changed_.NotifyAll();
    return fetched;
  }

  void StartRefresherLocked() REQUIRES(mutex_) {
    if (!refresher_.joinable()) refresher_ = std::thread([this] { RefreshAhead(); });
  }

  // The background thread: fetches when nothing is held and someone asked,
  // or when the held credentials fall due; after a failure, not before the
  // hold has passed.
  void RefreshAhead() EXCLUDES(mutex_) {
    sys::MutexLock lock(mutex_);
    while (!stopping_) {
      const Clock::time_point now = options_.now();
      const bool needed = cached_ ? DueForRefresh(*cached_, now) : wanted_;
      if (refreshing_ || !needed) {
        if (!refreshing_ && cached_ && cached_->expiration) {
          changed_.WaitFor(mutex_, *cached_->expiration - options_.refresh_margin - now);
        } else {
          changed_.Wait(mutex_);
        }
        continue;
      }
      if (InFailureHold()) {
        changed_.WaitUntil(mutex_, *failed_at_ + options_.failure_hold);
        continue;
      }
      wanted_ = false;
      // Its outcome is kept for the callers; nobody waits on it here.
      (void)FetchLocked();
    }
  }

  const CredentialsFetch fetch_;
  const RefreshOptions options_;
  sys::Mutex mutex_;
  sys::CondVar changed_;
  bool refreshing_ GUARDED_BY(mutex_) = false;
  bool wanted_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::uint64_t generation_ GUARDED_BY(mutex_) = 0;
  std::optional<Credentials> cached_ GUARDED_BY(mutex_);
  Error last_error_ GUARDED_BY(mutex_){"no credentials fetched yet"};
  std::optional<std::chrono::steady_clock::time_point> failed_at_ GUARDED_BY(mutex_);
  std::thread refresher_ GUARDED_BY(mutex_);  // last: it uses the members above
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
