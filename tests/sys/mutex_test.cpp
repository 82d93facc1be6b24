#include "sys/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace qel::sys {
namespace {

// Whether another thread finds `mutex` taken.
bool HeldElsewhere(Mutex& mutex) {
  bool taken = false;
  std::thread probe([&]() {
    if (mutex.TryLock()) {
      mutex.Unlock();
    } else {
      taken = true;
    }
  });
  probe.join();
  return taken;
}

// The scoped types pair every unlock with a lock on every way out: an
// exception out of an unlocked scope, and an early Unlock, leave the mutex
// as the enclosing scope expects it.
TEST(MutexTest, ScopesLeaveTheLockAsTheyFoundItOnEveryWayOut) {
  Mutex mutex;
  {
    MutexLock lock(mutex);
    try {
      MutexUnlock unlocked(mutex);
      EXPECT_FALSE(HeldElsewhere(mutex));
      throw std::runtime_error("slow call failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(HeldElsewhere(mutex)) << "the unlocked scope did not take the lock again";
  }
  EXPECT_FALSE(HeldElsewhere(mutex));

  // After an early Unlock the end of the scope must not let go of the
  // mutex, which may have another owner by then (here the test itself).
  Mutex handed;
  {
    MutexLock lock(handed);
    lock.Unlock();
    handed.Lock();
  }
  EXPECT_TRUE(HeldElsewhere(handed)) << "the scope let go of a lock it no longer held";
  handed.Unlock();
  {
    MutexLock lock(handed);
    lock.Unlock();
    lock.Lock();
    EXPECT_TRUE(HeldElsewhere(handed));
  }
  EXPECT_FALSE(HeldElsewhere(handed));
}

// A wait gives the mutex up while it waits and holds it again whenever it
// returns: after a notify, and after its deadline.
TEST(MutexTest, WaitsReleaseTheMutexAndHoldItAgainOnReturn) {
  Mutex mutex;
  CondVar changed;
  bool ready = false;
  std::thread notifier([&]() {
    MutexLock lock(mutex);  // before the waiter waits, or while it does
    ready = true;
    changed.NotifyAll();
  });
  {
    MutexLock lock(mutex);
    while (!ready) changed.Wait(mutex);
    EXPECT_TRUE(HeldElsewhere(mutex));
  }
  notifier.join();

  MutexLock lock(mutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  while (changed.WaitUntil(mutex, deadline)) {
  }
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  EXPECT_TRUE(HeldElsewhere(mutex));
  while (changed.WaitFor(mutex, std::chrono::milliseconds(1))) {
  }
  EXPECT_TRUE(HeldElsewhere(mutex));
}

}  // namespace
}  // namespace qel::sys
