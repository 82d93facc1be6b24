/*
 * Runs queued tasks on a fixed set of threads, with the queue, the stop flag and the groups'
 * counts and failures guarded by the pool's one mutex. Run and Post append an item and wake a
 * worker through has_work_; a worker or a waiting caller takes it with TakeLocked and runs it with
 * the mutex released. Finished then counts the group down and wakes its waiter through done_, so a
 * group must outlive its tasks, which its destructor ensures by waiting.
 */
#include "work/worker_pool.h"

#include <sched.h>

#include <algorithm>
#include <utility>

namespace qel::work {

int AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask can hold fewer processors than the machine has. The fallback below may
  // report 0 when the number is unknown, hence the floor of 1.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

WorkerPool::WorkerPool(int threads) {
  const int count = std::max(threads, 1);
  workers_.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) workers_.emplace_back([this] { Work(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Workers leave only once the queue is empty, so tasks queued before this still run before the
  // joins return.
  has_work_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

WorkerPool& WorkerPool::Shared() {
  static WorkerPool* const pool = new WorkerPool(AvailableProcessors());
  return *pool;
}

bool WorkerPool::TakeLocked(TaskGroup* group, Item& item) {
  auto it = group == nullptr
                ? queue_.begin()
                : std::find_if(queue_.begin(), queue_.end(),
                               [group](const Item& queued) { return queued.group == group; });
  if (it == queue_.end()) return false;
  item = std::move(*it);
  queue_.erase(it);
  return true;
}

void WorkerPool::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    Item item;
    has_work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (!TakeLocked(nullptr, item)) return;  // stopping with nothing queued
    if (item.group != nullptr) {
      item.group->RunTaken(lock, item);
      continue;
    }
    lock.unlock();
    try {
      item.task();
    } catch (...) {
    }
    item.task = nullptr;
    lock.lock();
  }
}

void WorkerPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Item{nullptr, std::move(task)});
  }
  has_work_.notify_one();
}

void WorkerPool::ParallelFor(std::size_t count, const std::function<void(std::size_t)>& fn) {
  if (count == 0) return;
  if (count == 1) return fn(0);
  TaskGroup group(*this);
  // Queued as one task per index but the caller's own share last, so that
  // the workers start at once and the caller still has work when it waits.
  for (std::size_t i = 1; i < count; ++i) group.Run([&fn, i] { fn(i); });
  std::exception_ptr failure;
  try {
    fn(0);
  } catch (...) {
    // Kept until Wait returns, since the queued lambdas refer to the caller's fn.
    failure = std::current_exception();
  }
  group.Wait();
  if (failure) std::rethrow_exception(failure);
}

TaskGroup::~TaskGroup() {
  try {
    Wait();
  } catch (...) {
  }
}

void TaskGroup::Run(std::function<void()> task) {
  {
    std::lock_guard lock(pool_.mutex_);
    pool_.queue_.push_back(WorkerPool::Item{this, std::move(task)});
    // Counted after the push, so that a push that throws leaves nothing for Wait to wait for.
    ++unfinished_;
  }
  pool_.has_work_.notify_one();
}

void TaskGroup::Finished(std::exception_ptr failure) {
  if (failure && !failure_) failure_ = std::move(failure);
  // Notified under the mutex: the waiter cannot leave Wait and destroy done_ before this call is
  // through.
  if (--unfinished_ == 0) done_.notify_all();
}

bool TaskGroup::RunOne() {
  std::unique_lock lock(pool_.mutex_);
  WorkerPool::Item item;
  if (!pool_.TakeLocked(this, item)) return false;
  RunTaken(lock, item);
  return true;
}

void TaskGroup::RunTaken(std::unique_lock<std::mutex>& lock, WorkerPool::Item& item) {
  lock.unlock();
  std::exception_ptr failure;
  try {
    item.task();
  } catch (...) {
    failure = std::current_exception();
  }
  item.task = nullptr;  // what the task captured goes before the group hears of the end
  lock.lock();
  Finished(std::move(failure));
}

void TaskGroup::Wait() {
  std::unique_lock lock(pool_.mutex_);
  while (unfinished_ > 0) {
    WorkerPool::Item item;
    if (pool_.TakeLocked(this, item)) {
      RunTaken(lock, item);
      continue;
    }
    done_.wait(lock);
  }
  // Clearing failure_ keeps a later Wait, such as the destructor's, from throwing it again.
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

}  // namespace qel::work
