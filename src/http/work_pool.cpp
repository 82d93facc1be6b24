/*
 * Queues tasks and wakes or starts threads, which loop taking the front task and running it
 * unlocked. One mutex guards the queue, both counters and the stop flag. Threads are detached, so
 * the destructor waits on their count instead of joining.
 */
#include "http/work_pool.h"

#include <thread>

#include "log/service_log.h"

namespace qel::http {

WorkPool::WorkPool(std::size_t max_threads, std::chrono::milliseconds idle_time)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_time_(idle_time) {}

WorkPool::~WorkPool() {
  std::unique_lock<std::mutex> lock(mutex_);
  stop_ = true;
  tasks_.clear();
  wake_.notify_all();
  all_ended_.wait(lock, [this] { return threads_ == 0; });
}

void WorkPool::Post(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stop_) return;
  tasks_.push_back(std::move(task));
  // A notified thread stays in `idle_` until it holds the mutex again, so the queue length counts
  // too: with one idle and two queued, 1 > 1 fails and another thread may start.
  if (idle_ > tasks_.size() - 1) {
    wake_.notify_one();
    return;
  }
  if (threads_ >= max_threads_) return;  // waits for a thread to come free
  ++threads_;
  try {
    std::thread([this] { Run(); }).detach();
  } catch (const std::system_error& e) {
    --threads_;
    lock.unlock();
    log::Print(std::string("http: cannot start a worker thread: ") + e.what());
  }
}

std::size_t WorkPool::threads() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return threads_;
}

void WorkPool::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (tasks_.empty()) {
      ++idle_;
      const bool woken =
          wake_.wait_for(lock, idle_time_, [this] { return stop_ || !tasks_.empty(); });
      --idle_;
      if (!woken || stop_) break;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before the pool is told
    lock.lock();
  }
  // Notified under the mutex, so the destructor cannot destroy the condition variable first.
  if (--threads_ == 0) all_ended_.notify_all();
}

}  // namespace qel::http
