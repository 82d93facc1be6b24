#include "work/pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "log/service_log.h"

namespace qel::work {

int AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

namespace {

PoolOptions Checked(PoolOptions options) {
  options.max_threads = std::max<std::size_t>(options.max_threads, 1);
  return options;
}

struct IoSize {
  sys::Mutex mutex;
  std::size_t threads GUARDED_BY(mutex) = Pool::kIoThreads;
  std::size_t max_queued GUARDED_BY(mutex) = Pool::kIoQueue;
  bool made GUARDED_BY(mutex) = false;
};

IoSize& TheIoSize() {
  static IoSize* const size = new IoSize;
  return *size;
}

}  // namespace

Pool::Pool(PoolOptions options) : options_(Checked(std::move(options))) {}

Pool::~Pool() {
  std::deque<Item> dropped;
  {
    sys::MutexLock lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    wake_.NotifyAll();
    while (threads_ != 0) all_ended_.Wait(mutex_);
  }
  // What the dropped tasks hold goes with no lock held: it may post again
  // (and is refused).
}

bool Pool::TryPost(std::function<void()> task) {
  sys::MutexLock lock(mutex_);
  if (stopping_) return false;
  if (options_.max_queued != 0 && WaitingLocked() >= options_.max_queued) {
    lock.Unlock();
    task = nullptr;  // dropped here, outside the lock
    return false;
  }
  QueueLocked(Item{nullptr, std::move(task)});
  return true;
}

void Pool::Post(std::function<void()> task) {
  sys::MutexLock lock(mutex_);
  if (stopping_) {
    lock.Unlock();
    return;
  }
  QueueLocked(Item{nullptr, std::move(task)});
}

void Pool::QueueLocked(Item item) {
  queue_.push_back(std::move(item));
  if (WaitingLocked() == 0) {  // a thread on its way takes it
    wake_.NotifyOne();
    return;
  }
  if (threads_ >= options_.max_threads) return;  // waits for a thread to come free
  ++threads_;
  ++starting_;
  const std::size_t number = ++started_;
  try {
    std::thread([this, number] { Run(number); }).detach();
  } catch (const std::system_error& e) {
    --threads_;
    --starting_;
    sys::MutexUnlock unlocked(mutex_);
    log::Print(options_.name + ": cannot start a thread: " + e.what());
  }
}

std::size_t Pool::threads() const {
  sys::MutexLock lock(mutex_);
  return threads_;
}

std::size_t Pool::queued() const {
  sys::MutexLock lock(mutex_);
  return WaitingLocked();
}

std::size_t Pool::WaitingLocked() const {
  // Tasks that a thread already on its way (starting, or woken) will take
  // are not waiting.
  const std::size_t coming = idle_ + starting_;
  return queue_.size() > coming ? queue_.size() - coming : 0;
}

bool Pool::TakeLocked(TaskGroup* group, Item& item) {
  auto it = group == nullptr
                ? queue_.begin()
                : std::find_if(queue_.begin(), queue_.end(),
                               [group](const Item& queued) { return queued.group == group; });
  if (it == queue_.end()) return false;
  item = std::move(*it);
  queue_.erase(it);
  return true;
}

void Pool::Run(std::size_t number) {
  const std::string name = (options_.name + "-" + std::to_string(number)).substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
  sys::MutexLock lock(mutex_);
  --starting_;
  for (;;) {
    if (queue_.empty()) {
      ++idle_;
      const auto idle_until = std::chrono::steady_clock::now() + options_.idle_time;
      while (!stopping_ && queue_.empty()) {
        if (!wake_.WaitUntil(mutex_, idle_until)) break;
      }
      const bool woken = stopping_ || !queue_.empty();
      --idle_;
      if (!woken || stopping_) break;
    }
    Item item;
    TakeLocked(nullptr, item);
    if (item.group != nullptr) {
      // A group queues its tasks on its own pool, this one, whose lock is held.
      item.group->pool_.mutex_.AssertHeld();
      item.group->RunTaken(item);
      continue;
    }
    lock.Unlock();
    try {
      item.task();
    } catch (...) {
      // A task reports its own outcome; one that throws must not end the thread.
    }
    item.task = nullptr;  // what it holds goes before the pool is told
    lock.Lock();
  }
  if (--threads_ == 0) all_ended_.NotifyAll();
}

void Pool::ParallelFor(std::size_t count, const std::function<void(std::size_t)>& fn) {
  if (count == 0) return;
  if (count == 1) return fn(0);
  TaskGroup group(*this);
  // Queued as one task per index but the caller's own share last, so that
  // the threads start at once and the caller still has work when it waits.
  for (std::size_t i = 1; i < count; ++i) group.Run([&fn, i] { fn(i); });
  std::exception_ptr failure;
  try {
    fn(0);
  } catch (...) {
    failure = std::current_exception();
  }
  group.Wait();
  if (failure) std::rethrow_exception(failure);
}

Pool& Pool::Cpu() {
  static Pool* const pool = new Pool(PoolOptions{
      "qel-cpu", static_cast<std::size_t>(AvailableProcessors()), 0, std::chrono::seconds(30)});
  return *pool;
}

Pool& Pool::Io() {
  static Pool* const pool = [] {
    IoSize& size = TheIoSize();
    sys::MutexLock lock(size.mutex);
    size.made = true;
    return new Pool(PoolOptions{"qel-io", size.threads, size.max_queued, std::chrono::seconds(30)});
  }();
  return *pool;
}

bool Pool::ConfigureIo(std::size_t threads, std::size_t max_queued) {
  IoSize& size = TheIoSize();
  sys::MutexLock lock(size.mutex);
  if (size.made) return false;
  size.threads = threads;
  size.max_queued = max_queued;
  return true;
}

// --- Task groups ----------------------------------------------------------------

TaskGroup::~TaskGroup() {
  try {
    Wait();
  } catch (...) {
  }
}

void TaskGroup::Run(std::function<void()> task) {
  sys::MutexLock lock(pool_.mutex_);
  ++unfinished_;
  try {
    pool_.QueueLocked(Pool::Item{this, std::move(task)});
  } catch (...) {
    --unfinished_;
    throw;
  }
}

void TaskGroup::Finished(std::exception_ptr failure) {
  if (failure && !failure_) failure_ = std::move(failure);
  if (--unfinished_ == 0) done_.NotifyAll();
}

bool TaskGroup::RunOne() {
  sys::MutexLock lock(pool_.mutex_);
  Pool::Item item;
  if (!pool_.TakeLocked(this, item)) return false;
  RunTaken(item);
  return true;
}

void TaskGroup::RunTaken(Pool::Item& item) {
  std::exception_ptr failure;
  {
    sys::MutexUnlock unlocked(pool_.mutex_);
    try {
      item.task();
    } catch (...) {
      failure = std::current_exception();
    }
    item.task = nullptr;  // what the task captured goes before the group hears of the end
  }
  Finished(std::move(failure));
}

void TaskGroup::Wait() {
  sys::MutexLock lock(pool_.mutex_);
  while (unfinished_ > 0) {
    Pool::Item item;
    if (pool_.TakeLocked(this, item)) {
      RunTaken(item);
      continue;
    }
    done_.Wait(pool_.mutex_);
  }
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

}  // namespace qel::work
