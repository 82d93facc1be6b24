/*
 * Shares out a fixed amount among blocking and callback callers, in weighted turns over clients. A
 * request that fits and may go ahead of the line is charged to granted_ at once; otherwise it
 * becomes a Waiter in line_, tagged from its client's entry in ends_. A returned lease or a
 * departing waiter runs GrantLocked, which wakes blocked threads and moves callbacks into ready_.
 * DeliverReady must follow, since it calls those with mutex_ released. Release takes mutex_, so a
 * lease that holds a share must not be destroyed under that lock.
 */
#include "work/pixel_budget.h"

#include "metrics/service_metrics.h"

#include <algorithm>
#include <utility>

namespace qel::work {

// The source is left with a null budget, so its destructor returns nothing and the share is given
// back once.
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

// A negative capacity becomes 0, which both acquire methods take as no budget.
PixelBudget::PixelBudget(std::int64_t capacity, std::chrono::milliseconds poll)
    : capacity_(capacity > 0 ? capacity : 0), poll_(poll) {}

std::int64_t PixelBudget::granted() const {
  sys::MutexLock lock(mutex_);
  return granted_;
}

std::size_t PixelBudget::waiting() const {
  sys::MutexLock lock(mutex_);
  std::size_t count = 0;
  for (const Waiter& w : line_) count += w.granted ? 0 : 1;
  return count;
}

bool PixelBudget::FitsLocked(std::int64_t pixels) const {
  // Subtracting instead of adding keeps a huge request from overflowing. With capacity 100 and 70
  // granted, 30 fits and 31 does not; 500 fits only while nothing is granted, and then leaves
  // -400, so even an empty share waits.
  return granted_ == 0 || pixels <= capacity_ - granted_;
}

bool PixelBudget::MayPassLocked(bool yields) const {
  for (const Waiter& w : line_) {
    if (w.granted) continue;
    // A newcomer that yields may pass nobody; one that does not yield may pass only if every
    // ungranted waiter still stands aside.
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

namespace {
// A share's weight in the turns: its pixels, bounded so that tags cannot
// overflow; at least 1, so that empty shares still take turns.
constexpr std::uint64_t kMaxWeight = std::uint64_t{1} << 40;
// Tags are moved down once turns reach this far.
constexpr std::uint64_t kRebaseAt = std::uint64_t{1} << 62;
// Clients remembered at most; past it, those not waiting start afresh.
constexpr std::size_t kMaxRemembered = 4096;
}  // namespace

// With turn_ at 100, a new client's share of 30 is tagged 100 to 130, and its next one of 50 is
// tagged 130 to 180. Callers have raised negative pixels to 0 before the cast to unsigned.
void PixelBudget::TagLocked(const std::string& client, std::int64_t pixels, std::uint64_t& start,
                            std::uint64_t& finish) {
  const auto weight = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(pixels), 1, kMaxWeight);
  auto [end, fresh] = ends_.try_emplace(client, turn_);
  // An end that lies behind the current turn earns no credit for the time the client was idle.
  start = std::max(turn_, end->second);
  finish = start + weight;
  end->second = finish;
}

void PixelBudget::AdvanceLocked(std::uint64_t start) {
  if (start <= turn_) return;
  turn_ = start;
  // A client whose last share ends before the current turn starts afresh
  // anyway: it need not be remembered.
  std::erase_if(ends_, [&](const auto& entry) REQUIRES(mutex_) { return entry.second <= turn_; });
  if (ends_.size() > kMaxRemembered) {
    std::erase_if(ends_, [&](const auto& entry) REQUIRES(mutex_) {
      // Clients with a waiting share keep their entry, so that their next share is tagged after
      // the one in line.
      return std::none_of(line_.begin(), line_.end(),
                          [&](const Waiter& w) { return !w.granted && w.client == entry.first; });
    });
  }
  if (turn_ >= kRebaseAt) {
    // Taking the same base from every tag keeps the distances ahead of the turn: a finish of base
    // + 40 becomes 40. Tags behind it stop at 0 instead of wrapping round.
    const std::uint64_t base = turn_;
    for (Waiter& w : line_) {
      w.start -= std::min(w.start, base);
      w.finish -= std::min(w.finish, base);
    }
    for (auto& entry : ends_) entry.second -= std::min(entry.second, base);
    turn_ = 0;
  }
}

std::list<PixelBudget::Waiter>::iterator PixelBudget::NextLocked() {
  for (const bool skip_aside : {true, false}) {
    auto best = line_.end();
    for (auto it = line_.begin(); it != line_.end(); ++it) {
      if (it->granted || (skip_aside && it->StandsAside())) continue;
      // Strictly less, so that among equal tags the earliest arrival stays chosen.
      if (best == line_.end() || it->finish < best->finish) best = it;
    }
    if (best != line_.end()) return best;
  }
  return line_.end();
}

void PixelBudget::GrantLocked() {
  // Publishes on return even when nothing was granted; Release and LeaveLocked change the figures
  // first and rely on this.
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
    AdvanceLocked(next->start);
    // No callback means a blocked thread, which still holds an iterator to this waiter and sleeps
    // on its wake, so Acquire erases it, not this loop.
    if (!next->callback) {
      next->wake.NotifyOne();
      continue;
    }
    timers_.Cancel(next->timer);
    ready_.push_back(Ready{std::move(next->callback), Lease(this, next->pixels)});
    line_.erase(next);
  }
}

// A share given up while waiting moves its client's end back, from 130 to 100 for a share tagged
// 100 to 130. If a later share already ends at 180, the end stays, because that tag was built on
// this one.
void PixelBudget::LeaveLocked(std::list<Waiter>::iterator waiter) {
  if (waiter->granted) {
    granted_ -= waiter->pixels;
  } else if (auto end = ends_.find(waiter->client);
             end != ends_.end() && end->second == waiter->finish) {
    end->second = waiter->start;  // its client is not charged for a share it gave up
  }
  line_.erase(waiter);
  GrantLocked();  // whoever it held up may go now
}

void PixelBudget::Release(std::int64_t pixels) {
  sys::MutexLock lock(mutex_);
  granted_ -= pixels;
  GrantLocked();
  DeliverReady();
}

void PixelBudget::DeliverReady() {
  if (ready_.empty()) return;
  // Emptied under the lock, so that a callback that comes back into the budget, or another thread,
  // delivers only what was readied since.
  std::vector<Ready> taken = std::exchange(ready_, {});
  sys::MutexUnlock unlocked(mutex_);
  // Declared after the unlock, so that what a throwing callback leaves of it
  // (leases among them) goes before the lock is taken again.
  std::vector<Ready> ready = std::move(taken);
  for (Ready& r : ready) {
    r.callback(std::move(r.outcome));
    r = Ready{nullptr, Error{""}};  // the lease it was not given goes now, still unlocked
  }
}

PixelBudget::Ticket PixelBudget::AcquireAsync(std::int64_t pixels, bool yields,
                                              std::string_view client,
                                              std::chrono::steady_clock::time_point deadline,
                                              Granted granted) {
  if (capacity_ == 0) {
    granted(Lease());
    return 0;
  }
  if (pixels < 0) pixels = 0;
  sys::MutexLock lock(mutex_);
  const Ticket ticket = ++last_ticket_;
  const std::string who(client);
  if (MayPassLocked(yields) && FitsLocked(pixels)) {
    PassLocked(line_.end());
    std::uint64_t start = 0, finish = 0;
    TagLocked(who, pixels, start, finish);
    AdvanceLocked(start);
    granted_ += pixels;
    PublishLocked();
    lock.Unlock();
    // Called after the unlock because the callback may drop the lease at once, and Release takes
    // mutex_.
    granted(Lease(this, pixels));
    return ticket;
  }
  auto me = line_.emplace(line_.end(), pixels, yields, who);
  TagLocked(who, pixels, me->start, me->finish);
  me->callback = std::move(granted);
  me->ticket = ticket;
  if (deadline != std::chrono::steady_clock::time_point::max()) {
    // Captures the ticket and not the iterator, since the waiter may be gone when the deadline
    // comes; EndWait then finds no match and does nothing.
    me->timer = timers_.At(deadline, [this, ticket] {
      EndWait(ticket,
              Error{"image: no room in the pixel budget came in time", ErrorCode::kTimeout});
    });
  }
  // This can grant and erase the new waiter itself, so `me` must not be used from here on.
  GrantLocked();
  DeliverReady();
  return ticket;
}

void PixelBudget::Cancel(Ticket ticket) {
  EndWait(ticket,
          Error{"image: the wait for the pixel budget was given up", ErrorCode::kUnavailable});
}

void PixelBudget::EndWait(Ticket ticket, const Error& why) {
  sys::MutexLock lock(mutex_);
  const auto me = std::find_if(line_.begin(), line_.end(), [&](const Waiter& w) {
    // Blocked waiters all carry ticket 0, as does a request made without a budget; the callback
    // test keeps Cancel(0) from matching them.
    return w.ticket == ticket && w.callback && !w.granted;
  });
  if (me == line_.end()) return;
  timers_.Cancel(me->timer);
  ready_.push_back(Ready{std::move(me->callback), why});
  LeaveLocked(me);
  DeliverReady();
}

Result<PixelBudget::Lease> PixelBudget::Acquire(std::int64_t pixels,
                                                const std::function<bool()>& abandoned, bool yields,
                                                std::string_view client) {
  if (capacity_ == 0) return Lease();
  if (pixels < 0) pixels = 0;
  sys::MutexLock lock(mutex_);
  const std::string who(client);
  if (MayPassLocked(yields) && FitsLocked(pixels)) {
    PassLocked(line_.end());
    std::uint64_t start = 0, finish = 0;
    TagLocked(who, pixels, start, finish);
    AdvanceLocked(start);
    granted_ += pixels;
    PublishLocked();
    return Lease(this, pixels);
  }
  auto me = line_.emplace(line_.end(), pixels, yields, who);
  TagLocked(who, pixels, me->start, me->finish);
  // It may go before those waiting already, when its turn comes first.
  GrantLocked();
  // The lock is let go in here, yet `me` stays valid: list iterators survive other erasures, and
  // only waiters with a callback are erased by other threads.
  DeliverReady();
  for (;;) {
    if (!abandoned) {
      while (!me->granted) me->wake.Wait(mutex_);
    } else if (!me->granted) {
      // Fixed before the inner loop, so that early wakes do not put off the next question to
      // `abandoned`.
      const auto poll_until = std::chrono::steady_clock::now() + poll_;
      while (!me->granted && me->wake.WaitUntil(mutex_, poll_until)) {
      }
    }
    if (!abandoned) break;
    // Asked without the lock: it may make a system call.
    lock.Unlock();
    bool gone = false;
    try {
      gone = abandoned();
    } catch (...) {
      lock.Lock();
      // Without this the dead entry would stay in line and could hold up the others or keep a
      // share.
      LeaveLocked(me);
      DeliverReady();
      throw;
    }
    lock.Lock();
    if (gone) {
      // The grant may have come while the lock was released; LeaveLocked then takes the share back
      // out of granted_.
      LeaveLocked(me);
      DeliverReady();
      return Error{"image: the client went away while the image waited for its turn"};
    }
    if (me->granted) break;
  }
  // Erased directly and not through LeaveLocked, because the share stays charged and the lease now
  // answers for it.
  line_.erase(me);
  return Lease(this, pixels);
}

}  // namespace qel::work
