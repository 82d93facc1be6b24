#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "sys/mutex.h"
#include "work/pool.h"

namespace qel::http {

// A server's way onto the pool that runs its blocking work (handlers, body
// sinks, streams): it counts the server's tasks, so that the server, and the
// connections its tasks reach, outlive every one of them, while the pool
// itself may serve others and outlive the server. Safe for concurrent use.
class WorkGate {
 public:
  explicit WorkGate(work::Pool& pool);
  ~WorkGate();  // Close()
  WorkGate(const WorkGate&) = delete;
  WorkGate& operator=(const WorkGate&) = delete;

  // New work: false, with `task` dropped unrun, when the pool's queue is
  // full (the caller answers "busy") or the gate is closed. Never waits.
  [[nodiscard]] bool TryPost(std::function<void()> task);
  // The next step of admitted work, or what must be released off the loop:
  // queued whatever the bound.
  void Post(std::function<void()> task);

  // Tasks that have not begun are dropped when their turn comes (what they
  // hold is released on the pool); waits for every task of this gate to end.
  void Close();

  std::size_t pending() const;  // tasks posted and not yet ended

 private:
  struct Count {
    mutable sys::Mutex mutex;
    sys::CondVar ended;
    std::size_t tasks GUARDED_BY(mutex) = 0;
    bool closed GUARDED_BY(mutex) = false;
  };
  // One posted task: the count goes down once what the task holds is gone,
  // whether it ran or was dropped.
  struct Ticket {
    explicit Ticket(std::shared_ptr<Count> c, std::function<void()> t);
    ~Ticket();
    std::shared_ptr<Count> count;
    std::function<void()> task;
  };
  std::function<void()> Wrap(std::function<void()> task);

  work::Pool& pool_;
  std::shared_ptr<Count> count_;
};

}  // namespace qel::http
