// A wait on a condition variable without holding the mutex it names.
#include "sys/mutex.h"

class Flag {
 public:
  void Await() {
    while (!Ready()) changed_.Wait(mutex_);
  }

 private:
  bool Ready() EXCLUDES(mutex_) {
    qel::sys::MutexLock lock(mutex_);
    return ready_;
  }

  qel::sys::Mutex mutex_;
  qel::sys::CondVar changed_;
  bool ready_ GUARDED_BY(mutex_) = false;
};

void Use(Flag& flag) {
  flag.Await();
}
