/*
 * Caps the number of malloc arenas and hands freed heap pages back to the system once a busy spell
 * is over. The trimmer's constructor fills in missing callbacks and starts a thread that samples
 * CPU time once per poll, adds up the busy polls and trims at a quiet one. The mutex guards the
 * stop flag and the trim count, which the destructor and trims() reach from other threads.
 */
#include "mem/heap.h"

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>

namespace qel::mem {

int ArenasFor(unsigned cores) {
  // 0, 8 and 15 cores give 2; 16 give 3.
  return 2 + static_cast<int>(std::max(cores, 8u) / 8) - 1;
}

bool LimitArenas(int arenas) {
  return mallopt(M_ARENA_MAX, std::max(arenas, 1)) == 1;
}

namespace {

std::chrono::microseconds ProcessCpuTime() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return {};
  const auto micros = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

}  // namespace

IdleTrimmer::IdleTrimmer() : IdleTrimmer(Options{}) {}

IdleTrimmer::IdleTrimmer(Options options) : options_(std::move(options)) {
  if (!options_.cpu_time) options_.cpu_time = ProcessCpuTime;
  if (!options_.trim) options_.trim = [] { malloc_trim(0); };
  // Started last, because Run reads options_ without the lock.
  thread_ = std::thread([this] {
    // Signals are for the thread that waits for them.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    Run();
  });
}

IdleTrimmer::~IdleTrimmer() {
  {
    sys::MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.NotifyAll();
  thread_.join();
}

std::uint64_t IdleTrimmer::trims() const {
  sys::MutexLock lock(mutex_);
  return trims_;
}

void IdleTrimmer::Run() {
  const auto idle_limit =
      std::chrono::duration_cast<std::chrono::microseconds>(options_.poll * options_.idle_share);
  std::chrono::microseconds last = options_.cpu_time();
  std::chrono::microseconds busy_since_trim{0};
  sys::MutexLock lock(mutex_);
  for (;;) {
    const auto poll_until = std::chrono::steady_clock::now() + options_.poll;
    while (!stopping_ && wake_.WaitUntil(mutex_, poll_until)) {
    }
    if (stopping_) break;
    // Released so that trims() and the destructor's flag need not wait out a long trim.
    lock.Unlock();
    const std::chrono::microseconds now = options_.cpu_time();
    const std::chrono::microseconds used = now - last;
    last = now;
    bool trimmed = false;
    // By default a poll is busy above 20 ms of CPU time. Quiet polls keep the sum: 150 ms, quiet,
    // 150 ms, quiet trims at the second quiet poll, with 300 ms gathered.
    if (used > idle_limit) {
      busy_since_trim += used;
    } else if (busy_since_trim >= options_.busy) {
      options_.trim();
      // The trim's own time is not work that asks for another.
      last = options_.cpu_time();
      busy_since_trim = std::chrono::microseconds{0};
      trimmed = true;
    }
    lock.Lock();
    if (trimmed) ++trims_;
  }
}

}  // namespace qel::mem
