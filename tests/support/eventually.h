#pragma once

// Waiting in tests for a state another thread or process reaches: a poll with
// a time limit (never a fixed sleep), and a latch that holds threads back.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qel::testing {

// Polls `done` every `every` until it holds (true) or `limit` passes (false).
// The limit only bounds a failing test, so it is generous.
template <typename Done>
bool Eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// Holds the threads that Wait on it until Open; open, it holds none.
class Latch {
 public:
  void Wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
  }
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

}  // namespace qel::testing
