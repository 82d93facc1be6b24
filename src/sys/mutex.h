#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "sys/thread_annotations.h"

namespace qel::sys {

// A mutex the thread-safety analysis knows as a lock: members it guards are
// declared GUARDED_BY it, and clang's -Wthread-safety then rejects any touch
// of them without it held. Not recursive. Hold it through MutexLock.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // Tells the analysis that the caller holds it, where it cannot see so (a
  // callback run under the lock by code it does not follow). Checks nothing.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds a Mutex for its scope. Unlock lets go early (for the rest of the
// scope, or until Lock takes it again): the end of the scope then leaves it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mutex_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    held_ = false;
    mutex_.Unlock();
  }
  void Lock() ACQUIRE() {
    mutex_.Lock();
    held_ = true;
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

// Lets go of a held Mutex for its scope, e.g. around a slow call the lock
// must not cover, and takes it again at the end, also when an exception
// leaves the scope. (The analysis reads a scoped type's RELEASE() destructor
// as "undo the constructor", here a lock.)
class SCOPED_CAPABILITY MutexUnlock {
 public:
  explicit MutexUnlock(Mutex& mutex) RELEASE(mutex) : mutex_(mutex) { mutex_.Unlock(); }
  ~MutexUnlock() RELEASE() { mutex_.Lock(); }
  MutexUnlock(const MutexUnlock&) = delete;
  MutexUnlock& operator=(const MutexUnlock&) = delete;

 private:
  Mutex& mutex_;
};

// A condition variable for a Mutex: each wait names the mutex, which the
// caller holds, and releases it while waiting, holding it again on return.
// Waits may end without a notify: callers test their condition in a loop,
//   while (!ready_) changed_.Wait(mutex_);
// which the analysis checks under the lock (a predicate lambda would not be).
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mutex) REQUIRES(mutex) {
    Adopted lock(mutex);
    changed_.wait(lock.lock);
  }
  // False once `deadline` has passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mutex) {
    Adopted lock(mutex);
    return changed_.wait_until(lock.lock, deadline) == std::cv_status::no_timeout;
  }
  // False once `timeout` has passed.
  template <typename Rep, typename Period>
  bool WaitFor(Mutex& mutex, const std::chrono::duration<Rep, Period>& timeout) REQUIRES(mutex) {
    Adopted lock(mutex);
    return changed_.wait_for(lock.lock, timeout) == std::cv_status::no_timeout;
  }

  void NotifyOne() noexcept { changed_.notify_one(); }
  void NotifyAll() noexcept { changed_.notify_all(); }

 private:
  // The caller's hold on the mutex, lent to the wait and given back: the
  // wait holds it again on every way out, so it is never unlocked here.
  struct Adopted {
    explicit Adopted(Mutex& mutex) : lock(mutex.mutex_, std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };

  std::condition_variable changed_;
};

}  // namespace qel::sys
