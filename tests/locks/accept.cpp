// Every way of holding a lock the annotated types offer, used rightly: the
// thread-safety build must compile this (tests/locks/reject/ holds the faults).
#include <chrono>

#include "sys/mutex.h"

namespace {

class Counter {
 public:
  void Add() EXCLUDES(mutex_) {
    qel::sys::MutexLock lock(mutex_);
    AddLocked();
    changed_.NotifyAll();
  }

  int Slow() EXCLUDES(mutex_) {
    qel::sys::MutexLock lock(mutex_);
    const int seen = count_;
    {
      // Gives the mutex up for this block only; it is held again at the closing brace, which the
      // later lock.Unlock() relies on.
      qel::sys::MutexUnlock unlocked(mutex_);
      outside_ = seen;
    }
    lock.Unlock();
    outside_ += 1;
    // count_ is guarded, so the lock must be back before the return reads it.
    lock.Lock();
    return count_;
  }

  bool WaitForOne(std::chrono::steady_clock::time_point deadline) EXCLUDES(mutex_) {
    qel::sys::MutexLock lock(mutex_);
    while (count_ == 0 && changed_.WaitUntil(mutex_, deadline)) {
    }
    while (count_ == 0) changed_.Wait(mutex_);
    return count_ > 0;
  }

  void Log() EXCLUDES(mutex_, log_mutex_) {
    // Must come before mutex_, as ACQUIRED_BEFORE on log_mutex_ declares.
    qel::sys::MutexLock first(log_mutex_);
    qel::sys::MutexLock then(mutex_);
    ++count_;
  }

 private:
  void AddLocked() REQUIRES(mutex_) { ++count_; }

  qel::sys::Mutex log_mutex_ ACQUIRED_BEFORE(mutex_);
  qel::sys::Mutex mutex_;
  qel::sys::CondVar changed_;
  int count_ GUARDED_BY(mutex_) = 0;
  int outside_ = 0;
};

}  // namespace

// Add and Log bring count_ to 2, so Slow gives 2, WaitForOne returns true without waiting, and the
// sum is 3.
int UseCounter() {
  Counter counter;
  counter.Add();
  counter.Log();
  return counter.Slow() + counter.WaitForOne(std::chrono::steady_clock::now());
}
