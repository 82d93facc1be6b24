#pragma once

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <unordered_map>
#include <utility>

#include "sys/mutex.h"

namespace qel {

// Calls functions at their deadlines, on one thread of its own that starts
// with the first deadline and takes no signal, so that many waits with a
// time limit cost one thread between them, not one each. A function runs
// without the queue's lock held and may schedule or cancel others. Cancel
// only forgets a function that has not started: the owner of the queue makes
// a late call harmless (by looking up what it names) and destroys the queue
// before what the functions reach (a member declared last). Thread-safe.
class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  TimerQueue() = default;
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;
  // Functions not yet run are dropped; one running is waited for.
  ~TimerQueue() {
    {
      sys::MutexLock lock(mutex_);
      stopping_ = true;
    }
    changed_.NotifyAll();
    if (thread_.joinable()) thread_.join();
  }

  // Calls `fn` at `when` (at once on the queue's thread when it has passed).
  Id At(Clock::time_point when, std::function<void()> fn) EXCLUDES(mutex_) {
    sys::MutexLock lock(mutex_);
    const Id id = ++last_id_;
    due_.emplace(std::pair(when, id), std::move(fn));
    by_id_.emplace(id, when);
    if (!thread_.joinable()) Start();
    changed_.NotifyAll();
    return id;
  }

  // True when `id` was waiting and will now not run.
  bool Cancel(Id id) EXCLUDES(mutex_) {
    sys::MutexLock lock(mutex_);
    const auto it = by_id_.find(id);
    if (it == by_id_.end()) return false;
    due_.erase(std::pair(it->second, id));
    by_id_.erase(it);
    return true;
  }

 private:
  void Start() REQUIRES(mutex_) {
    // A thread inherits its creator's signal mask: none of the process's
    // signals may end up handled here.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    thread_ = std::thread([this] { Run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void Run() EXCLUDES(mutex_) {
    sys::MutexLock lock(mutex_);
    while (!stopping_) {
      if (due_.empty()) {
        changed_.Wait(mutex_);
        continue;
      }
      const auto first = due_.begin();
      // A copy: the entry may be cancelled while this waits.
      const Clock::time_point when = first->first.first;
      if (when > Clock::now()) {
        changed_.WaitUntil(mutex_, when);
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      by_id_.erase(first->first.second);
      due_.erase(first);
      lock.Unlock();
      fn();
      fn = nullptr;  // what it holds goes before the lock is taken again
      lock.Lock();
    }
  }

  sys::Mutex mutex_;
  sys::CondVar changed_;
  std::map<std::pair<Clock::time_point, Id>, std::function<void()>> due_ GUARDED_BY(mutex_);
  std::unordered_map<Id, Clock::time_point> by_id_ GUARDED_BY(mutex_);
  Id last_id_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  // Started under mutex_ by the first At; joined by the destructor, when no
  // other call can be running.
  std::thread thread_ GUARDED_BY(mutex_);
};

}  // namespace qel
