// A function that needs the lock called without it.
#include "sys/mutex.h"

class Counter {
 public:
  void Add() { AddLocked(); }

 private:
  void AddLocked() REQUIRES(mutex_) { ++count_; }

  qel::sys::Mutex mutex_;
  int count_ GUARDED_BY(mutex_) = 0;
};

void Use(Counter& counter) {
  counter.Add();
}
