#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "sys/mutex.h"

namespace qel::mem {

// How many malloc arenas the process may use: the allocator's own default
// (8 a core) lets every busy thread keep an arena of its own, whose freed
// pages stay mapped, so a burst over many threads leaves the process holding
// several times what it needed at once. The number of arenas for `cores`
// processors: 2 up to 8 cores, then one more for every 8.
int ArenasFor(unsigned cores);
// Sets the limit, before the threads that allocate start. False when the
// allocator refused it.
bool LimitArenas(int arenas);

// Gives freed heap memory back to the system once the process has been idle
// for a while after it was busy: every `poll` it looks at the CPU time the
// process used; after a stretch with more than `busy` of it, the first poll
// that finds less than `idle_share` of one core used since the last one
// trims (malloc_trim). Nothing on a request's path calls it, so a trim never
// delays an answer beyond the time it holds the allocator's locks, and an
// idle process is never trimmed twice without being busy in between.
// One thread for the trimmer's life, stopped and joined when destroyed.
class IdleTrimmer {
 public:
  struct Options {
    std::chrono::milliseconds poll{1000};
    std::chrono::milliseconds busy{200};
    double idle_share = 0.02;
    // The process's CPU time so far; tests count trims with their own trim.
    std::function<std::chrono::microseconds()> cpu_time;
    std::function<void()> trim;
  };
  explicit IdleTrimmer(Options options);
  IdleTrimmer();
  ~IdleTrimmer();
  IdleTrimmer(const IdleTrimmer&) = delete;
  IdleTrimmer& operator=(const IdleTrimmer&) = delete;

  std::uint64_t trims() const EXCLUDES(mutex_);

 private:
  void Run() EXCLUDES(mutex_);

  Options options_;
  mutable sys::Mutex mutex_;
  sys::CondVar wake_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::uint64_t trims_ GUARDED_BY(mutex_) = 0;
  std::thread thread_;
};

}  // namespace qel::mem
