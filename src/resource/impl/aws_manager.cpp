#include "resource/impl/aws_manager.h"

#include <utility>

namespace qel::resource {

awsManager::awsManager(std::shared_ptr<cache::Manager> cache, std::chrono::nanoseconds expiration,
                       std::unique_ptr<ObjectOperations> objects)
    : cache_(std::move(cache)), expiration_(expiration), objects_(std::move(objects)) {
  worker_ = std::thread([this] { uploadRunner(); });
}

awsManager::~awsManager() {
  requests_.Close();
  if (worker_.joinable()) worker_.join();
}

void awsManager::addToCurrentlyUploading(const std::string& path) {
  std::lock_guard<std::mutex> lock(uploadSync_);
  ++currentlyUploading_[path].queued;
}

bool awsManager::waitForUploadComplete(std::string_view path) {
  std::future<bool> outcome;
  {
    std::lock_guard<std::mutex> lock(uploadSync_);
    auto entry = currentlyUploading_.find(path);
    if (entry == currentlyUploading_.end()) return true;
    PendingPath& pending = entry->second;
    outcome = pending.waiters.emplace_back(Waiter{pending.queued, {}}).slot.get_future();
  }
  return outcome.get();
}

void awsManager::notifyOnUploadComplete(std::string_view path, bool status) {
  std::lock_guard<std::mutex> lock(uploadSync_);
  auto entry = currentlyUploading_.find(path);
  if (entry == currentlyUploading_.end()) return;
  // Saves of one path are stored in the order they were queued, so this
  // report belongs to save number `reported`.
  PendingPath& pending = entry->second;
  ++pending.reported;
  while (!pending.waiters.empty() && pending.waiters.front().save <= pending.reported) {
    pending.waiters.front().slot.set_value(status);
    pending.waiters.pop_front();
  }
  if (pending.reported >= pending.queued) currentlyUploading_.erase(entry);
}

void awsManager::failAllPending() {
  std::lock_guard<std::mutex> lock(uploadSync_);
  for (auto& [path, pending] : currentlyUploading_)
    for (Waiter& waiter : pending.waiters) waiter.slot.set_value(false);
  currentlyUploading_.clear();
}

void awsManager::finishedOne() {
  std::lock_guard<std::mutex> lock(progress_mutex_);
  --unfinished_;
  progress_.notify_all();
}

void awsManager::uploadRunner() {
  UploadRequest request;
  while (requests_.Pop(request)) {
    bool stored = false;
    try {
      std::string_view data = request.Buffer ? std::string_view(*request.Buffer) : "";
      stored = objects_->upload(request.Path, data, request.MimeType);
    } catch (...) {
      // A save that throws is a failed save; the worker goes on.
      stored = false;
    }
    request.Buffer.reset();  // the bytes are no longer needed once stored
    notifyOnUploadComplete(request.Path, stored);
    finishedOne();
  }
}

UploadOutcome awsManager::Upload(UploadRequest request) {
  {
    std::lock_guard<std::mutex> lock(progress_mutex_);
    if (stopped_) return UploadOutcome::kFailed;
    ++unfinished_;
  }
  std::string path = request.Path;
  addToCurrentlyUploading(path);
  if (!requests_.Push(std::move(request))) {
    // The store stopped while this save waited for room in the queue.
    notifyOnUploadComplete(path, false);
    finishedOne();
    return UploadOutcome::kFailed;
  }
  return UploadOutcome::kAccepted;
}

Result<std::string> awsManager::Presign(const Context&, std::string_view path) {
  if (!waitForUploadComplete(path)) return Error{"failed upload"};
  if (auto cached = cache_->Get(path)) return std::move(*cached);
  auto url = objects_->presign(path, expiration_);
  if (url) (void)cache_->Set(path, *url, expiration_);
  return url;
}

Result<std::string> awsManager::Download(const Context&, std::string_view path) {
  return objects_->download(path);
}

size_t awsManager::Drain(std::chrono::steady_clock::time_point deadline) {
  size_t undone = 0;
  {
    std::unique_lock<std::mutex> lock(progress_mutex_);
    if (progress_.wait_until(lock, deadline, [&] { return unfinished_ == 0; })) return 0;
    undone = unfinished_;
    stopped_ = true;
  }
  // Out of time: nothing more reaches S3 after the save in progress, and every
  // waiter still waiting learns that its save did not happen.
  requests_.Close();
  (void)requests_.TakeAll();
  failAllPending();
  return undone;
}

}  // namespace qel::resource
