#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <optional>

#include "sys/mutex.h"

namespace qel::mem {

// The bytes the service lets its buffers hold at once (request bodies held in
// memory, image work, S3 read-ahead, the S3 spool's window), so that a burst
// of work is paced by what it costs rather than by how many requests arrive
// together. A user reserves what it is about to allocate and holds the Grant
// while the memory lives.
//
// Three ways to reserve:
// - TryReserve: at once or not at all (a read-ahead that can do without);
//   refused while others wait, so a waiting reservation is not passed.
// - Reserve: waits without holding a thread (a connection that holds back a
//   body until there is room for it); `ready` gets the grant once it
//   fits and every earlier waiter has had its own, so waiters are served in
//   the order they asked. A reservation larger than the whole capacity is
//   granted once nothing else is held, so that it runs alone. `more` marks
//   a holder that needs more to finish what it holds (a body that grows as
//   it arrives): it goes before the waiters that hold nothing yet, as they
//   could otherwise wait for the room it holds.
// - Charge: memory already taken or that must be (a picture being decoded,
//   which another admission already paced): always granted, counted, and it
//   makes room scarcer for the other two; it may go past the capacity.
//
// `ready` runs on the thread that made the room: the one reserving when the
// room is there already, else the one whose grant was given back. It runs
// with no lock of the budget held, and may reserve or release.
// Thread-safe; the budget must outlive its grants and waiters.
class Budget {
 public:
  // Reserved bytes, given back when destroyed, reset or moved from into a
  // grant that is.
  class Grant {
   public:
    Grant() = default;
    Grant(Grant&& other) noexcept;
    Grant& operator=(Grant&& other) noexcept;
    ~Grant() { Reset(); }
    std::uint64_t bytes() const { return bytes_; }
    // Gives the bytes back now.
    void Reset();

   private:
    friend class Budget;
    Grant(Budget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    Budget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  using Ready = std::function<void(Grant)>;
  using Ticket = std::uint64_t;

  explicit Budget(std::uint64_t capacity);
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  std::optional<Grant> TryReserve(std::uint64_t bytes) EXCLUDES(mutex_);
  Ticket Reserve(std::uint64_t bytes, Ready ready, bool more = false) EXCLUDES(mutex_);
  Grant Charge(std::uint64_t bytes) EXCLUDES(mutex_);
  // Withdraws a waiting reservation: true when it was still waiting (its
  // `ready` will not run), false when it had been granted already.
  bool Cancel(Ticket ticket) EXCLUDES(mutex_);

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t held() const EXCLUDES(mutex_);
  // The most held at once so far (Charge included, which may pass the
  // capacity).
  std::uint64_t peak() const EXCLUDES(mutex_);
  std::size_t waiting() const EXCLUDES(mutex_);

 private:
  struct Waiter {
    Ticket ticket;
    std::uint64_t bytes;
    Ready ready;
    bool more;
  };
  bool FitsLocked(std::uint64_t bytes) const REQUIRES(mutex_);
  // Counts `bytes` as held.
  void TakeLocked(std::uint64_t bytes) REQUIRES(mutex_);
  // Takes from the front of the line every waiter that fits now.
  std::list<Waiter> GrantLocked() REQUIRES(mutex_);
  // Runs their `ready`, which may reserve or release again.
  void Deliver(std::list<Waiter> granted) EXCLUDES(mutex_);
  void Release(std::uint64_t bytes) EXCLUDES(mutex_);

  const std::uint64_t capacity_;
  mutable sys::Mutex mutex_;
  std::uint64_t held_ GUARDED_BY(mutex_) = 0;
  std::uint64_t peak_ GUARDED_BY(mutex_) = 0;
  std::list<Waiter> line_ GUARDED_BY(mutex_);
  Ticket next_ticket_ GUARDED_BY(mutex_) = 1;
};

}  // namespace qel::mem
