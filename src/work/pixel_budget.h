#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sys/mutex.h"
#include "sys/result.h"
#include "sys/timer_queue.h"

namespace qel::work {

// Admission of image work by its size: before a picture is decoded it takes a
// share of the budget (the bytes its decode, scaling and encoding hold at
// their peak; the caller weighs them, the budget only counts) and gives it
// back when its work is done, so the memory image work holds at once stays
// bounded however many saves arrive together. The amounts are bytes; the
// names keep "pixels" from when a share was counted in them. A share larger
// than the whole budget is granted once nothing else is held, so that image
// runs alone. A capacity of 0 means no budget: every share is granted at once.
//
// Shares that wait are granted in turns over the clients that wait (each
// share names its client, the peer's address), the turns weighed by pixels:
// every share is tagged, when asked for, with the pixels its client will have
// been granted once it is done, counted from the start of the client's turn
// (a client that has had nothing granted lately starts at the current turn,
// one that has starts where its last share ends), and the smallest tag goes
// first, ties in the order asked. So each client's shares go in their order,
// a client sending many costly pictures holds another's ordinary one up by one
// picture at most, and an ordinary picture among costly ones goes first. The
// share whose turn it is and that does not fit holds up the rest: a later,
// smaller share never passes it, so large ones are not starved.
//
// A share may be asked for as one that yields (a costly decode, whose work
// is counted in its share): while it waits, shares that do not yield and fit
// are granted before it (its client's and the others'), but only kMaxPasses
// times; after that it waits for its turn like any other, so no share waits
// for ever.
//
// A share may also be waited for holding no thread (AcquireAsync): it takes
// the same turns, and its callback gets the lease when its turn comes.
// Thread-safe; the budget must outlive its leases.
class PixelBudget {
 public:
  // A granted share, given back when the lease is destroyed (or moved from
  // into a lease that is).
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();
    std::int64_t pixels() const { return pixels_; }

   private:
    friend class PixelBudget;
    Lease(PixelBudget* budget, std::int64_t pixels) : budget_(budget), pixels_(pixels) {}
    PixelBudget* budget_ = nullptr;
    std::int64_t pixels_ = 0;
  };

  // `poll` is how often a waiting share asks whether it is still wanted.
  explicit PixelBudget(std::int64_t capacity,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(50));
  PixelBudget(const PixelBudget&) = delete;
  PixelBudget& operator=(const PixelBudget&) = delete;

  // How often a waiting share that yields lets another pass it.
  static constexpr int kMaxPasses = 16;

  // Waits until `pixels` (>= 0) can be granted. While it waits, `abandoned`
  // (when given) is called every poll interval on the waiting thread, without
  // any lock held; once it answers true the place in line is given up and the
  // result is an error. `yields`: see above. `client` names whose share it
  // is, for the turns.
  Result<Lease> Acquire(std::int64_t pixels, const std::function<bool()>& abandoned = {},
                        bool yields = false, std::string_view client = {}) EXCLUDES(mutex_);

  // What an asynchronous share is told: its lease, or why it has none
  // (kTimeout at its deadline, kUnavailable when cancelled).
  using Granted = std::function<void(Result<Lease>)>;
  using Ticket = std::uint64_t;

  // Asks for `pixels` (>= 0) as Acquire does, without waiting: `granted` is
  // called once, with no lock held, on the calling thread before this
  // returns when the share is granted at once, else on the thread that gives
  // back the room it needs, or at `deadline` on the budget's timer thread.
  // The ticket names the share for Cancel.
  Ticket AcquireAsync(std::int64_t pixels, bool yields, std::string_view client,
                      std::chrono::steady_clock::time_point deadline, Granted granted)
      EXCLUDES(mutex_);
  // Gives up the place of a share still waiting: its callback is called
  // (here) with an error. Nothing when it was granted or has ended already.
  void Cancel(Ticket ticket) EXCLUDES(mutex_);

  std::int64_t capacity() const { return capacity_; }
  // Pixels granted and not yet given back, and shares waiting; for tests.
  std::int64_t granted() const EXCLUDES(mutex_);
  std::size_t waiting() const EXCLUDES(mutex_);

 private:
  // One share in line_, touched only through it (so under mutex_).
  struct Waiter {
    Waiter(std::int64_t p, bool y, std::string_view c) : pixels(p), yields(y), client(c) {}
    std::int64_t pixels;
    bool yields;
    std::string client;
    std::uint64_t start = 0, finish = 0;  // its turn (see above)
    int passed = 0;                       // times a share that does not yield went first
    bool granted = false;
    sys::CondVar wake;
    // An asynchronous share: told through `callback` instead of `wake`, and
    // out of the line as soon as it is granted.
    Granted callback;
    Ticket ticket = 0;
    TimerQueue::Id timer = 0;
    // Whether it still lets shares that do not yield go first.
    bool StandsAside() const { return yields && passed < kMaxPasses; }
  };

  bool FitsLocked(std::int64_t pixels) const REQUIRES(mutex_);
  // Whether a new share may be granted at once, without joining the line.
  bool MayPassLocked(bool yields) const REQUIRES(mutex_);
  // Counts one pass for every waiter standing aside ahead of `end`; whether
  // that was the last pass one of them allows.
  bool PassLocked(std::list<Waiter>::iterator end) REQUIRES(mutex_);
  // Tags a share of `client`: where its turn starts and ends.
  void TagLocked(const std::string& client, std::int64_t pixels, std::uint64_t& start,
                 std::uint64_t& finish) REQUIRES(mutex_);
  // The turns have reached a share that starts at `start`.
  void AdvanceLocked(std::uint64_t start) REQUIRES(mutex_);
  // The waiter to grant next (line_.end() for none): the smallest tag among
  // the waiters not standing aside, else among all.
  std::list<Waiter>::iterator NextLocked() REQUIRES(mutex_);
  // Grants waiters in their turns while the next one fits.
  void GrantLocked() REQUIRES(mutex_);
  // Shows what is granted and how many wait in the service's metrics.
  void PublishLocked() const REQUIRES(mutex_);
  // Takes a waiter out of the line, giving back its share if it had one.
  void LeaveLocked(std::list<Waiter>::iterator waiter) REQUIRES(mutex_);
  void Release(std::int64_t pixels) EXCLUDES(mutex_);
  // Ends an asynchronous share's wait with `why`, if it still waits.
  void EndWait(Ticket ticket, const Error& why) EXCLUDES(mutex_);
  // Calls the callbacks that grants or ends of waits have readied, with the
  // lock released meanwhile.
  void DeliverReady() REQUIRES(mutex_);

  struct Ready {
    Granted callback;
    Result<Lease> outcome;
  };

  const std::int64_t capacity_;
  const std::chrono::milliseconds poll_;
  // Taken before the timer queue's lock (deadlines are set and cancelled
  // under it); the queue calls EndWait with its own lock released.
  mutable sys::Mutex mutex_;
  std::int64_t granted_ GUARDED_BY(mutex_) = 0;
  // In arrival order; granted waiters stay until their thread wakes.
  std::list<Waiter> line_ GUARDED_BY(mutex_);
  // The start of the latest share granted, and where each client's latest
  // share ends, kept while that is ahead of it.
  std::uint64_t turn_ GUARDED_BY(mutex_) = 0;
  std::unordered_map<std::string, std::uint64_t> ends_ GUARDED_BY(mutex_);
  std::vector<Ready> ready_ GUARDED_BY(mutex_);  // callbacks to call once the lock is released
  Ticket last_ticket_ GUARDED_BY(mutex_) = 0;
  // Deadlines of asynchronous shares; last, so that it goes first.
  TimerQueue timers_;
};

}  // namespace qel::work
