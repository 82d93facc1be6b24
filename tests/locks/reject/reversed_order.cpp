// Two locks taken in the order opposite to the one declared.
#include "sys/mutex.h"

class Log {
 public:
  void Write() {
    qel::sys::MutexLock then(mutex_);
    qel::sys::MutexLock first(write_mutex_);
    ++lines_;
  }

 private:
  qel::sys::Mutex write_mutex_ ACQUIRED_BEFORE(mutex_);
  qel::sys::Mutex mutex_;
  int lines_ GUARDED_BY(mutex_) = 0;
};

void Use(Log& log) {
  log.Write();
}
