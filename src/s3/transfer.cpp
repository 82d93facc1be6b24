#include "s3/transfer.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "s3/transfer_internal.h"

namespace qel::s3 {

// --- Transfer pool ------------------------------------------------------------

struct TransferPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;
  std::vector<std::thread> threads;

  void Run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || !tasks.empty(); });
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      try {
        task();
      } catch (...) {
        // A task reports its own outcome; one that throws must not end the thread.
      }
    }
  }
};

TransferPool::TransferPool(int threads) : state_(std::make_shared<State>()) {
  const int count = std::max(1, threads);
  for (int i = 0; i < count; ++i) {
    try {
      state_->threads.emplace_back([state = state_.get()] { state->Run(); });
    } catch (...) {
      break;  // fewer threads than wished; callers also work themselves
    }
  }
}

TransferPool::~TransferPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  for (auto& thread : state_->threads) thread.join();
}

void TransferPool::Submit(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
  }
  state_->wake.notify_one();
}

std::shared_ptr<TransferPool> TransferPool::Shared() {
  // Never destroyed: transfers may still run on it while the process exits.
  static auto* pool = new std::shared_ptr<TransferPool>(std::make_shared<TransferPool>(16));
  return *pool;
}

namespace transfer_internal {

std::shared_ptr<TransferPool> OrShared(std::shared_ptr<TransferPool> pool) {
  return pool ? std::move(pool) : TransferPool::Shared();
}

std::string ObjectLabel(std::string_view bucket, std::string_view key) {
  return std::string(bucket) + "/" + std::string(key);
}

}  // namespace transfer_internal

}  // namespace qel::s3
