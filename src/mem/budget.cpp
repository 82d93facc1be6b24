/*
 * Counts held bytes against a fixed capacity under one mutex and keeps a line of reservations that
 * do not fit yet. Giving bytes back or cancelling the first waiter moves those that now fit to a
 * local list under the lock, and their callbacks run after it is let go. A callback that drops its
 * grant comes back into Release on the same thread, nested in the first call.
 */
#include "mem/budget.h"

#include <utility>

namespace qel::mem {

Budget::Grant::Grant(Grant&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

Budget::Grant& Budget::Grant::operator=(Grant&& other) noexcept {
  if (this != &other) {
    Reset();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void Budget::Grant::Reset() {
  // Emptied before Release, so that a second Reset or the destructor gives nothing back twice.
  Budget* budget = std::exchange(budget_, nullptr);
  const std::uint64_t bytes = std::exchange(bytes_, 0);
  if (budget != nullptr) budget->Release(bytes);
}

Budget::Budget(std::uint64_t capacity) : capacity_(capacity) {}

void Budget::TakeLocked(std::uint64_t bytes) {
  held_ += bytes;
  if (held_ > peak_) peak_ = held_;
}

bool Budget::FitsLocked(std::uint64_t bytes) const {
  // Alone, anything fits: a reservation past the capacity runs by itself.
  return held_ == 0 || (held_ <= capacity_ && bytes <= capacity_ - held_);
}

std::optional<Budget::Grant> Budget::TryReserve(std::uint64_t bytes) {
  sys::MutexLock lock(mutex_);
  // The capacity test is needed because FitsLocked accepts any size while nothing is held.
  if (!line_.empty() || bytes > capacity_ || !FitsLocked(bytes)) return std::nullopt;
  TakeLocked(bytes);
  return Grant(this, bytes);
}

Budget::Ticket Budget::Reserve(std::uint64_t bytes, Ready ready, bool more) {
  sys::MutexLock lock(mutex_);
  const Ticket ticket = next_ticket_++;
  // Those asking for more wait at the front, behind one another only.
  auto place = line_.begin();
  if (more) {
    while (place != line_.end() && place->more) ++place;
  } else {
    place = line_.end();
  }
  if (place == line_.begin() && FitsLocked(bytes)) {
    TakeLocked(bytes);
    // The callback may lock the budget again. It runs before the caller has the ticket.
    lock.Unlock();
    ready(Grant(this, bytes));
    return ticket;
  }
  line_.insert(place, Waiter{ticket, bytes, std::move(ready), more});
  return ticket;
}

Budget::Grant Budget::Charge(std::uint64_t bytes) {
  sys::MutexLock lock(mutex_);
  TakeLocked(bytes);
  return Grant(this, bytes);
}

bool Budget::Cancel(Ticket ticket) {
  std::list<Waiter> granted;
  {
    sys::MutexLock lock(mutex_);
    auto it = line_.begin();
    while (it != line_.end() && it->ticket != ticket) ++it;
    if (it == line_.end()) return false;
    const bool was_first = it == line_.begin();
    line_.erase(it);
    // The first waiter may have held up others that fit.
    if (was_first) granted = GrantLocked();
  }
  Deliver(std::move(granted));
  return true;
}

std::list<Budget::Waiter> Budget::GrantLocked() {
  std::list<Waiter> granted;
  // Stops at the first that does not fit: with capacity 100, 50 held and 30, 40, 10 waiting, only
  // 30 is granted.
  while (!line_.empty() && FitsLocked(line_.front().bytes)) {
    TakeLocked(line_.front().bytes);
    granted.splice(granted.end(), line_, line_.begin());
  }
  return granted;
}

void Budget::Deliver(std::list<Waiter> granted) {
  for (Waiter& w : granted) w.ready(Grant(this, w.bytes));
}

void Budget::Release(std::uint64_t bytes) {
  std::list<Waiter> granted;
  {
    sys::MutexLock lock(mutex_);
    held_ -= bytes;
    // Under the same lock as the subtraction, so no newcomer takes the room first.
    granted = GrantLocked();
  }
  Deliver(std::move(granted));
}

std::uint64_t Budget::held() const {
  sys::MutexLock lock(mutex_);
  return held_;
}

std::uint64_t Budget::peak() const {
  sys::MutexLock lock(mutex_);
  return peak_;
}

std::size_t Budget::waiting() const {
  sys::MutexLock lock(mutex_);
  return line_.size();
}

}  // namespace qel::mem
