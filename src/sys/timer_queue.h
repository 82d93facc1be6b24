#pragma once

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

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
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Calls `fn` at `when` (at once on the queue's thread when it has passed).
  Id At(Clock::time_point when, std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    const Id id = ++last_id_;
    due_.emplace(std::pair(when, id), std::move(fn));
    by_id_.emplace(id, when);
    if (!thread_.joinable()) Start();
    changed_.notify_all();
    return id;
  }

  // True when `id` was waiting and will now not run.
  bool Cancel(Id id) {
    std::lock_guard lock(mutex_);
    const auto it = by_id_.find(id);
    if (it == by_id_.end()) return false;
    due_.erase(std::pair(it->second, id));
    by_id_.erase(it);
    return true;
  }

 private:
  void Start() {
    // A thread inherits its creator's signal mask: none of the process's
    // signals may end up handled here.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    thread_ = std::thread([this] { Run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void Run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (due_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const auto first = due_.begin();
      // A copy: the entry may be cancelled while this waits.
      const Clock::time_point when = first->first.first;
      if (when > Clock::now()) {
        changed_.wait_until(lock, when);
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      by_id_.erase(first->first.second);
      due_.erase(first);
      lock.unlock();
      fn();
      fn = nullptr;  // what it holds goes before the lock is taken again
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::pair<Clock::time_point, Id>, std::function<void()>> due_;
  std::unordered_map<Id, Clock::time_point> by_id_;
  Id last_id_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qel
