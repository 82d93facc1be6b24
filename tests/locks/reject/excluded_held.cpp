// A function that takes the lock itself called with it held: a self-deadlock.
#include "sys/mutex.h"

class Counter {
 public:
  void Add() EXCLUDES(mutex_) {
    qel::sys::MutexLock lock(mutex_);
    ++count_;
  }
  void AddTwice() {
    qel::sys::MutexLock lock(mutex_);
    Add();
  }

 private:
  qel::sys::Mutex mutex_;
  int count_ GUARDED_BY(mutex_) = 0;
};

void Use(Counter& counter) {
  counter.AddTwice();
}
