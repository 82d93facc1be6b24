#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qel::work {

class TaskGroup;

// The number of processors this process may run on.
int AvailableProcessors();

// A fixed set of threads that runs the parallel parts of image work (decoder
// bands, resampling bands) for every request at once, so that concurrent saves
// share the processors instead of each starting threads of its own. Tasks are
// run in the order they were queued, whichever group they belong to.
// Thread-safe. Destruction waits for the workers to finish what they hold;
// no TaskGroup may outlive the pool.
class WorkerPool {
 public:
  // `threads` workers (at least one).
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int size() const { return static_cast<int>(workers_.size()); }

  // Runs fn(i) for every i in [0, count), on the workers and on the calling
  // thread, and returns once all have finished. The first exception a call
  // throws is rethrown here once every call has ended.
  void ParallelFor(std::size_t count, const std::function<void(std::size_t)>& fn);

  // Runs `task` on a worker, after the tasks queued before it; for work a
  // caller hands off without waiting for it (an exception it throws is
  // dropped: it must report its own failures).
  void Post(std::function<void()> task);

  // The process-wide pool, with one worker per processor this process may
  // run on, made on first use and never destroyed (requests may still be
  // using it while the process exits).
  static WorkerPool& Shared();

 private:
  friend class TaskGroup;
  struct Item {
    TaskGroup* group;
    std::function<void()> task;
  };

  void Work();
  // Takes the oldest queued task of `group` (any group when null); false
  // when there is none. Called with `mutex_` held.
  bool TakeLocked(TaskGroup* group, Item& item);

  std::mutex mutex_;
  std::condition_variable has_work_;
  std::deque<Item> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// Tasks queued on a pool that a caller waits for together. The waiting
// thread runs its own group's queued tasks too, so a group always finishes,
// even when every worker is busy with other groups or waits inside one.
// Run and Wait are called from one thread; tasks may run on any thread.
class TaskGroup {
 public:
  explicit TaskGroup(WorkerPool& pool) : pool_(pool) {}
  // Waits for tasks still queued or running; their exceptions are dropped.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Queues `task`. Throws std::bad_alloc (the task is then not queued).
  void Run(std::function<void()> task);

  // Returns once every task queued so far has finished, rethrowing the
  // first exception one of them threw.
  void Wait();

  // Runs one task of this group that no worker has taken yet, on the
  // calling thread (its exception is kept for Wait); false when there is none.
  bool RunOne();

 private:
  friend class WorkerPool;
  void Finished(std::exception_ptr failure);  // with the pool's mutex held
  // Runs a task taken under `lock` with the lock released, then records it.
  void RunTaken(std::unique_lock<std::mutex>& lock, WorkerPool::Item& item);

  WorkerPool& pool_;
  std::size_t unfinished_ = 0;  // guarded by the pool's mutex
  std::exception_ptr failure_;  // guarded by the pool's mutex
  std::condition_variable done_;
};

}  // namespace qel::work
