// A guarded member read after MutexLock::Unlock, before Lock takes it again.
#include "sys/mutex.h"

class Counter {
 public:
  int Take() {
    qel::sys::MutexLock lock(mutex_);
    lock.Unlock();
    return count_;
  }

 private:
  qel::sys::Mutex mutex_;
  int count_ GUARDED_BY(mutex_) = 0;
};

int Use(Counter& counter) {
  return counter.Take();
}
