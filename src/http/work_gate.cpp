/*
 * Wraps each task in a shared ticket that raises the count when made and lowers it when its last
 * copy goes, which Close() waits for.
 */
#include "http/work_gate.h"

#include <utility>

namespace qel::http {

WorkGate::WorkGate(work::Pool& pool) : pool_(pool), count_(std::make_shared<Count>()) {}

WorkGate::~WorkGate() {
  Close();
}

WorkGate::Ticket::Ticket(std::shared_ptr<Count> c, std::function<void()> t)
    : count(std::move(c)), task(std::move(t)) {
  sys::MutexLock lock(count->mutex);
  ++count->tasks;
}

WorkGate::Ticket::~Ticket() {
  task = nullptr;  // what it holds goes before the count says it ended
  sys::MutexLock lock(count->mutex);
  if (--count->tasks == 0) count->ended.NotifyAll();
}

// The ticket is shared because std::function needs a copyable callable; copies of the wrapper
// still count as one task.
std::function<void()> WorkGate::Wrap(std::function<void()> task) {
  auto ticket = std::make_shared<Ticket>(count_, std::move(task));
  return [ticket = std::move(ticket)] {
    {
      sys::MutexLock lock(ticket->count->mutex);
      if (ticket->count->closed) return;
    }
    // Runs with the mutex released, so the task can itself post through the gate.
    ticket->task();
  };
}

bool WorkGate::TryPost(std::function<void()> task) {
  {
    sys::MutexLock lock(count_->mutex);
    if (count_->closed) return false;
  }
  return pool_.TryPost(Wrap(std::move(task)));
}

void WorkGate::Post(std::function<void()> task) {
  {
    sys::MutexLock lock(count_->mutex);
    if (count_->closed) return;
  }
  pool_.Post(Wrap(std::move(task)));
}

// Must not be called from a task of this gate: its own ticket would keep the count above zero.
void WorkGate::Close() {
  sys::MutexLock lock(count_->mutex);
  count_->closed = true;
  while (count_->tasks != 0) count_->ended.Wait(count_->mutex);
}

std::size_t WorkGate::pending() const {
  sys::MutexLock lock(count_->mutex);
  return count_->tasks;
}

}  // namespace qel::http
