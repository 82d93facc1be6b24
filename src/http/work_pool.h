#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace qel::http {

// The threads that run what an event loop must not: handlers that block on
// disks, peers, queues or budgets. Threads are started as work arrives, up to
// `max_threads`, and end after `idle_time` without work, so a quiet server
// holds none; beyond the bound, tasks wait in order. Safe for concurrent use.
// The destructor waits for the tasks already running and drops queued ones.
class WorkPool {
 public:
  explicit WorkPool(std::size_t max_threads,
                    std::chrono::milliseconds idle_time = std::chrono::seconds(30));
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  void Post(std::function<void()> task);

  std::size_t threads() const;

 private:
  void Run();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_time_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_ended_;
  std::deque<std::function<void()>> tasks_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace qel::http
