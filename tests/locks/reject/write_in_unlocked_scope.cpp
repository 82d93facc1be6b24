// A guarded member written where MutexUnlock has let its lock go.
#include "sys/mutex.h"

class Counter {
 public:
  void Add() {
    qel::sys::MutexLock lock(mutex_);
    qel::sys::MutexUnlock unlocked(mutex_);
    ++count_;
  }

 private:
  qel::sys::Mutex mutex_;
  int count_ GUARDED_BY(mutex_) = 0;
};

void Use(Counter& counter) {
  counter.Add();
}
