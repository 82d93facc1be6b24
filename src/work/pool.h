#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <string>

#include "sys/mutex.h"

namespace qel::work {

class TaskGroup;

// The number of processors this process may run on.
int AvailableProcessors();

struct PoolOptions {
  // Its threads are named "<name>-<n>" (cut to the 15 bytes the kernel
  // keeps), as `top -H` and debuggers show them.
  std::string name = "pool";
  std::size_t max_threads = 1;  // at least one
  // Tasks that may wait for a thread; a Post past it is refused. 0: no bound.
  std::size_t max_queued = 0;
  // A thread that finds nothing to do for this long ends, so a quiet
  // process holds none; work starts threads again.
  std::chrono::milliseconds idle_time{30000};
};

// Threads that run tasks, in the order they were queued: started as work
// arrives, at most `max_threads`, each ending after `idle_time` without work.
// Safe for concurrent use.
//
// TryPost never waits: past `max_queued` waiting tasks it refuses (false),
// so a caller can answer "busy" at once instead of queueing without end.
// Post queues past the bound, for the next step of work that was admitted
// already, and for what must be released off the caller's thread.
// Tasks of a TaskGroup are queued past the bound too: their owner runs those
// no thread has taken, so a group always finishes, even on a pool whose
// every thread waits inside a group of its own (a job waiting for its bands).
//
// The destructor drops the tasks still queued (none may belong to a group)
// and waits for those running.
class Pool {
 public:
  explicit Pool(PoolOptions options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues `task`; false, with `task` dropped unrun, when `max_queued` tasks
  // wait already or the pool is being destroyed. A task that throws is
  // counted as done; what it threw is dropped.
  [[nodiscard]] bool TryPost(std::function<void()> task) EXCLUDES(mutex_);
  // Queues `task` whatever the bound (dropped only when the pool is being
  // destroyed).
  void Post(std::function<void()> task) EXCLUDES(mutex_);

  // Runs fn(i) for every i in [0, count), on the threads and on the calling
  // thread, and returns once all have finished. The first exception a call
  // throws is rethrown here once every call has ended.
  void ParallelFor(std::size_t count, const std::function<void(std::size_t)>& fn);

  std::size_t threads() const EXCLUDES(mutex_);
  // Tasks waiting for a thread (not those a thread is on its way to take).
  std::size_t queued() const EXCLUDES(mutex_);
  const PoolOptions& options() const { return options_; }
  // The threads it may run at once.
  int size() const { return static_cast<int>(options_.max_threads); }

  // The process's pool for CPU work (image bands, whole image jobs): one
  // thread per available processor. Made on first use, never destroyed
  // (work may still use it while the process exits).
  static Pool& Cpu();
  // The process's pool for calls that block (handlers, disk reads, S3
  // transfers and uploads), sized by ConfigureIo or else by kIoThreads and
  // kIoQueue. Made on first use, never destroyed.
  static Pool& Io();
  // Sizes Io(); false when it was made already (it keeps its size).
  static bool ConfigureIo(std::size_t threads, std::size_t max_queued);
  static constexpr std::size_t kIoThreads = 16;
  static constexpr std::size_t kIoQueue = 1024;

 private:
  friend class TaskGroup;
  struct Item {
    TaskGroup* group = nullptr;  // null: a task of its own
    std::function<void()> task;
  };

  // Queues and starts or wakes a thread for it; lets go of `mutex_` for a
  // while when a thread cannot be started.
  void QueueLocked(Item item) REQUIRES(mutex_);
  void Run(std::size_t number) EXCLUDES(mutex_);
  std::size_t WaitingLocked() const REQUIRES(mutex_);
  // Takes the oldest queued task of `group` (any task when null); false
  // when there is none.
  bool TakeLocked(TaskGroup* group, Item& item) REQUIRES(mutex_);

  const PoolOptions options_;
  mutable sys::Mutex mutex_;
  sys::CondVar wake_;
  sys::CondVar all_ended_;
  std::deque<Item> queue_ GUARDED_BY(mutex_);
  std::size_t threads_ GUARDED_BY(mutex_) = 0;
  std::size_t idle_ GUARDED_BY(mutex_) = 0;  // threads waiting for work
  std::size_t starting_ GUARDED_BY(mutex_) =
      0;                                        // threads started that have not yet looked for work
  std::size_t started_ GUARDED_BY(mutex_) = 0;  // threads ever started, for their names
  bool stopping_ GUARDED_BY(mutex_) = false;
};

// Tasks queued on a pool that a caller waits for together. The waiting
// thread runs its own group's queued tasks too, so a group always finishes,
// even when every thread of the pool is busy with other groups or waits
// inside one. Run and Wait are called from one thread; tasks may run on any
// thread. No group may outlive its pool.
class TaskGroup {
 public:
  explicit TaskGroup(Pool& pool) : pool_(pool) {}
  // Waits for tasks still queued or running; their exceptions are dropped.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Queues `task` (never refused). Throws std::bad_alloc (the task is then
  // not queued).
  void Run(std::function<void()> task) EXCLUDES(pool_.mutex_);

  // Returns once every task queued so far has finished, rethrowing the
  // first exception one of them threw.
  void Wait() EXCLUDES(pool_.mutex_);

  // Runs one task of this group that no thread has taken yet, on the
  // calling thread (its exception is kept for Wait); false when there is none.
  bool RunOne() EXCLUDES(pool_.mutex_);

 private:
  friend class Pool;
  void Finished(std::exception_ptr failure) REQUIRES(pool_.mutex_);
  // Runs a task taken with the pool's lock held, with the lock released,
  // then records it.
  void RunTaken(Pool::Item& item) REQUIRES(pool_.mutex_);

  Pool& pool_;
  std::size_t unfinished_ GUARDED_BY(pool_.mutex_) = 0;
  std::exception_ptr failure_ GUARDED_BY(pool_.mutex_);
  sys::CondVar done_;
};

}  // namespace qel::work
