#include "work/pixel_budget.h"

#include "metrics/service_metrics.h"

#include <algorithm>
#include <utility>

namespace qel::work {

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

std::list<PixelBudget::Waiter>::iterator PixelBudget::NextLocked() {
  for (const bool skip_aside : {true, false}) {
    for (const std::string& client : turns_) {
      for (auto it = line_.begin(); it != line_.end(); ++it) {
        if (it->granted || it->client != client) continue;
        if (skip_aside && it->StandsAside()) continue;
        return it;
      }
    }
  }
  return line_.end();
}

void PixelBudget::UpdateTurnLocked(const std::string& client) {
  const auto turn = std::find(turns_.begin(), turns_.end(), client);
  const bool waits = std::any_of(line_.begin(), line_.end(),
                                 [&](const Waiter& w) { return !w.granted && w.client == client; });
  if (waits && turn == turns_.end()) turns_.push_back(client);
  if (!waits && turn != turns_.end()) turns_.erase(turn);
}

void PixelBudget::GrantLocked() {
  struct Publish {
    const PixelBudget* budget;
    ~Publish() { budget->PublishLocked(); }
  } publish{this};
  for (;;) {
    const auto next = NextLocked();
    if (next == line_.end() || !FitsLocked(next->pixels)) return;
    // Those standing aside that came before it are passed once more; one
    // passed for the last time takes its turn from now on.
    PassLocked(next);
    next->granted = true;
    granted_ += next->pixels;
    next->wake.notify_one();
    // Its client's turn is over: the client goes to the back, if it still waits.
    const auto turn = std::find(turns_.begin(), turns_.end(), next->client);
    if (turn != turns_.end()) turns_.erase(turn);
    UpdateTurnLocked(next->client);
  }
}

void PixelBudget::LeaveLocked(std::list<Waiter>::iterator waiter) {
  if (waiter->granted) granted_ -= waiter->pixels;
  const std::string client = waiter->client;
  line_.erase(waiter);
  UpdateTurnLocked(client);
  GrantLocked();  // whoever it held up may go now
}

void PixelBudget::Release(std::int64_t pixels) {
  std::lock_guard lock(mutex_);
  granted_ -= pixels;
  GrantLocked();
}

Result<PixelBudget::Lease> PixelBudget::Acquire(std::int64_t pixels,
                                                const std::function<bool()>& abandoned, bool yields,
                                                std::string_view client) {
  if (capacity_ == 0) return Lease();
  if (pixels < 0) pixels = 0;
  std::unique_lock lock(mutex_);
  if (MayPassLocked(yields) && FitsLocked(pixels)) {
    PassLocked(line_.end());
    granted_ += pixels;
    PublishLocked();
    return Lease(this, pixels);
  }
  auto me = line_.emplace(line_.end(), pixels, yields, client);
  UpdateTurnLocked(me->client);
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
  line_.erase(me);
  return Lease(this, pixels);
}

}  // namespace qel::work
