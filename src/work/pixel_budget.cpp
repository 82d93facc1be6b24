/*
 * Shares a pixel capacity among concurrent holders and makes callers wait in line when their share
 * does not fit. Acquire either grants at once or queues a waiter and sleeps. The Lease it returns
 * gives the share back when destroyed, and that release runs GrantLocked, which marks and wakes
 * the waiters that now fit. One mutex guards the line and the granted total; the methods ending in
 * Locked need it held.
 */
#include "work/pixel_budget.h"

#include "metrics/service_metrics.h"

#include <utility>

namespace qel::work {

// The source is left without a budget, so the share is released only once.
PixelBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), pixels_(std::exchange(other.pixels_, 0)) {}

PixelBudget::Lease& PixelBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (budget_ != nullptr) budget_->Release(pixels_);
    budget_ = std::exchange(other.budget_, nullptr);
    pixels_ = std::exchange(other.pixels_, 0);
  }
  return *this;
}

PixelBudget::Lease::~Lease() {
  if (budget_ != nullptr) budget_->Release(pixels_);
}

PixelBudget::PixelBudget(std::int64_t capacity, std::chrono::milliseconds poll)
    : capacity_(capacity > 0 ? capacity : 0), poll_(poll) {}

std::int64_t PixelBudget::granted() const {
  std::lock_guard lock(mutex_);
  return granted_;
}

std::size_t PixelBudget::waiting() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const Waiter& w : line_) count += w.granted ? 0 : 1;
  return count;
}

// With nothing granted any size fits, so a share above the capacity does not wait for ever. With
// capacity 100, a share of 150 passes at 0 and leaves -50, which even a share of zero exceeds.
bool PixelBudget::FitsLocked(std::int64_t pixels) const {
  return granted_ == 0 || pixels <= capacity_ - granted_;
}

bool PixelBudget::MayPassLocked(bool yields) const {
  for (const Waiter& w : line_) {
    if (w.granted) continue;
    if (yields || !w.StandsAside()) return false;
  }
  return true;
}

// True means that this pass made some waiter before `end` stop standing aside, so a scan of the
// line has to start over.
bool PixelBudget::PassLocked(std::list<Waiter>::iterator end) {
  bool exhausted = false;
  for (auto it = line_.begin(); it != end; ++it) {
    if (it->granted || !it->StandsAside()) continue;
    ++it->passed;
    exhausted = exhausted || !it->StandsAside();
  }
  return exhausted;
}

void PixelBudget::PublishLocked() const {
  std::int64_t waiting = 0;
  for (const Waiter& w : line_) waiting += w.granted ? 0 : 1;
  metrics::PixelBudgetState(granted_, waiting);
}

void PixelBudget::GrantLocked() {
  struct Publish {
    const PixelBudget* budget;
    ~Publish() { budget->PublishLocked(); }
  } publish{this};
  // First the shares that do not stand aside, first come first served: none
  // passes another of them. Then, when no such share waits, those standing
  // aside, in their order.
  for (auto it = line_.begin(); it != line_.end();) {
    if (it->granted || it->StandsAside()) {
      ++it;
      continue;
    }
    // Stops here even if a smaller share further back would fit, since a stream of small ones
    // could starve this one.
    if (!FitsLocked(it->pixels)) return;
    const bool exhausted = PassLocked(it);
    it->granted = true;
    granted_ += it->pixels;
    it->wake.notify_one();
    // One that stood aside ahead was passed for the last time: from now on
    // it has its place in line, ahead of the rest.
    it = exhausted ? line_.begin() : std::next(it);
  }
  for (Waiter& w : line_) {
    if (w.granted) continue;
    if (!FitsLocked(w.pixels)) return;
    w.granted = true;
    granted_ += w.pixels;
    w.wake.notify_one();
  }
}

void PixelBudget::LeaveLocked(std::list<Waiter>::iterator waiter) {
  // The grant may have come while `abandoned` ran without the lock, so it has to be given back.
  if (waiter->granted) granted_ -= waiter->pixels;
  line_.erase(waiter);
  GrantLocked();  // whoever it held up may go now
}

void PixelBudget::Release(std::int64_t pixels) {
  std::lock_guard lock(mutex_);
  granted_ -= pixels;
  GrantLocked();
}

Result<PixelBudget::Lease> PixelBudget::Acquire(std::int64_t pixels,
                                                const std::function<bool()>& abandoned,
                                                bool yields) {
  // Without a capacity nothing is limited, counted or queued.
  if (capacity_ == 0) return Lease();
  if (pixels < 0) pixels = 0;
  std::unique_lock lock(mutex_);
  if (MayPassLocked(yields) && FitsLocked(pixels)) {
    PassLocked(line_.end());
    granted_ += pixels;
    PublishLocked();
    return Lease(this, pixels);
  }
  auto me = line_.emplace(line_.end(), pixels, yields);
  PublishLocked();
  for (;;) {
    if (!abandoned) {
      me->wake.wait(lock, [&] { return me->granted; });
    } else if (!me->granted) {
      me->wake.wait_for(lock, poll_, [&] { return me->granted; });
    }
    if (!abandoned) break;
    // Asked without the lock: it may make a system call.
    lock.unlock();
    bool gone = false;
    try {
      gone = abandoned();
    } catch (...) {
      lock.lock();
      LeaveLocked(me);
      throw;
    }
    lock.lock();
    if (gone) {
      LeaveLocked(me);
      return Error{"image: the client went away while the image waited for its turn"};
    }
    if (me->granted) break;
  }
  // The share stays counted in granted_ because the lease takes it over; LeaveLocked would
  // subtract it while it is still in use.
  line_.erase(me);
  return Lease(this, pixels);
}

}  // namespace qel::work
