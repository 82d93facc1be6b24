// A guarded member read without its lock.
#include "sys/mutex.h"

class Counter {
 public:
  int Peek() { return count_; }

 private:
  qel::sys::Mutex mutex_;
  int count_ GUARDED_BY(mutex_) = 0;
};

int Use(Counter& counter) {
  return counter.Peek();
}
