#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "cache/manager.h"
#include "resource/manager.h"
#include "sys/result.h"

namespace qel::resource {

// The three object primitives the S3 store is built on, each naming its object
// by a store path. Safe for concurrent use, except that `upload` is only ever
// called by the store's one upload worker.
class ObjectOperations {
 public:
  virtual ~ObjectOperations() = default;
  // True exactly when the whole object was stored.
  virtual bool upload(std::string_view path, std::string_view data, std::string_view mimeType) = 0;
  virtual Result<std::string> presign(std::string_view path,
                                      std::chrono::nanoseconds expiration) = 0;
  virtual Result<std::string> download(std::string_view path) = 0;
};

// A first-in-first-out queue of fixed capacity for many producers and one
// consumer. Push blocks while the queue is full; Pop blocks while it is empty.
// Close() wakes everyone: Push then refuses, Pop drains what is left, then
// gives nothing.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  bool Push(T item) {
    std::unique_lock<std::mutex> lock(mutex_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // False once the queue is closed and empty.
  bool Pop(T& item) {
    std::unique_lock<std::mutex> lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return false;
    item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return true;
  }

  // Takes out everything still queued, without waiting.
  std::deque<T> TakeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<T> taken;
    taken.swap(items_);
    not_full_.notify_all();
    return taken;
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> items_;
  bool closed_ = false;
};

// The S3 store. Upload queues the save and returns; one worker thread stores
// the queued saves strictly one at a time, in queue order. While a save of a
// path is queued or running, Presign of that path waits for its outcome and
// fails with "failed upload" when it failed. Presigned URLs are kept in the URL
// cache for `expiration`. Download reads S3 directly and never waits.
//
// A path queued again while an earlier save of it is pending stays pending
// until its last save is reported. A waiter waits for the latest save of its
// path queued before it looked, so every waiter is told exactly one outcome:
// that of the newest content it could have meant.
//
// Drain() is the orderly stop: the worker finishes the queue until the
// deadline; what is left undone is reported "failed" to its waiters.
class awsManager final : public Manager {
 public:
  static constexpr size_t kQueueCapacity = 20;

  awsManager(std::shared_ptr<cache::Manager> cache, std::chrono::nanoseconds expiration,
             std::unique_ptr<ObjectOperations> objects);
  ~awsManager() override;  // closes the queue and joins the worker

  Result<std::string> Download(const Context& ctx, std::string_view path) override;
  Result<std::string> Presign(const Context& ctx, std::string_view path) override;
  UploadOutcome Upload(UploadRequest request) override;
  size_t Drain(std::chrono::steady_clock::time_point deadline) override;

 private:
  // One one-shot outcome slot per waiter; the worker fills each exactly once.
  using onUpload = std::promise<bool>;
  struct Waiter {
    std::uint64_t save = 0;  // the number of the save it waits for
    onUpload slot;
  };
  struct PendingPath {
    std::uint64_t queued = 0;    // saves of this path accepted so far
    std::uint64_t reported = 0;  // ... and reported, always in that order
    std::list<Waiter> waiters;   // in registration order
  };

  void addToCurrentlyUploading(const std::string& path);
  bool waitForUploadComplete(std::string_view path);
  void notifyOnUploadComplete(std::string_view path, bool status);
  // Tells every waiter of every pending path "failed" and empties the table.
  void failAllPending();
  void finishedOne();
  void uploadRunner();

  // Lets the table be searched with a string_view, without building a string.
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
  };

  std::shared_ptr<cache::Manager> cache_;
  BoundedQueue<UploadRequest> requests_{kQueueCapacity};
  std::unordered_map<std::string, PendingPath, PathHash, std::equal_to<>> currentlyUploading_;
  std::mutex uploadSync_;
  const std::chrono::nanoseconds expiration_;
  std::unique_ptr<ObjectOperations> objects_;

  // Saves accepted by Upload and not yet reported; watched by Drain.
  std::mutex progress_mutex_;
  std::condition_variable progress_;
  size_t unfinished_ = 0;
  bool stopped_ = false;  // Drain gave up: later saves fail at once

  std::thread worker_;
};

// The S3 primitives over the S3 client, configured from the environment once
// (region, endpoint, credentials). Set-up faults are an Error.
Result<std::unique_ptr<ObjectOperations>> newS3Objects();

// Builds the S3 store and starts its upload worker; a set-up fault is an Error.
Result<std::shared_ptr<Manager>> newS3Bucket(std::shared_ptr<cache::Manager> cacheManager,
                                             std::chrono::nanoseconds expiration);

}  // namespace qel::resource
