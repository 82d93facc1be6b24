#include "resource/impl/aws_manager.h"

#include <algorithm>
#include <charconv>
#include <random>
#include <utility>

#include "config/config.h"
#include "log/service_log.h"
#include "metrics/service_metrics.h"
#include "resource/impl/s3_pending_marks.h"

namespace qel::resource {

namespace {

// A failed upload's reason as the metrics count it: a short kind, never a path.
std::string_view FailureKind(const Error& error) {
  switch (error.code) {
    case ErrorCode::kNotFound:
      return "not_found";
    case ErrorCode::kRefused:
      return "refused";
    case ErrorCode::kInvalidArgument:
      return "invalid";
    case ErrorCode::kTimeout:
    case ErrorCode::kUnavailable:
      return "unavailable";
    case ErrorCode::kIOError:
      return "io";
    case ErrorCode::kWouldBlock:
    case ErrorCode::kUnknown:
      break;
  }
  return "other";
}

// A URL cache answer: a value, a miss, or the cache failing (its peer away
// or slow).
void CountLookup(const Result<std::string>& cached) {
  if (cached) return metrics::UrlCacheLookup(metrics::CacheLookup::kHit);
  metrics::UrlCacheLookup(cached.error().IsUnavailable() ? metrics::CacheLookup::kError
                                                         : metrics::CacheLookup::kMiss);
}

// The longest object key S3 takes.
constexpr std::size_t kMaxKeyBytes = 1024;

bool KeyTooLong(std::string_view path) {
  const auto slash = path.find('/');
  return slash != std::string_view::npos && path.size() - slash - 1 > kMaxKeyBytes;
}

Error OutOfReach() {
  return Error{"no bucket this store may reach", ErrorCode::kNotFound};
}
Error KeyTooLongError() {
  return Error{"object key too long", ErrorCode::kNotFound};
}
Error FailedUpload() {
  return Error{"failed upload", ErrorCode::kNotFound};
}

std::int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Back-off before retry `attempt` (0-based): half of min(base * 2^attempt,
// cap) plus a random share of the other half, so that instances coming back
// from one outage spread out.
std::chrono::milliseconds BackOff(const S3StoreOptions& options, int attempt) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::int64_t ceiling = std::max<std::int64_t>(1, options.retry_base.count());
  for (int i = 0; i < attempt && ceiling < options.retry_cap.count(); ++i) ceiling *= 2;
  ceiling = std::min<std::int64_t>(ceiling, std::max<std::int64_t>(1, options.retry_cap.count()));
  std::uniform_int_distribution<std::int64_t> pick(0, ceiling / 2);
  return std::chrono::milliseconds(ceiling - ceiling / 2 + pick(random));
}

std::string Seconds(std::chrono::milliseconds ms) {
  return std::to_string((ms.count() + 500) / 1000) + " s";
}

}  // namespace

Result<StoredFile> ObjectOperations::fetch(std::string_view path, const ReadConditions&) {
  auto bytes = download(path);
  if (!bytes) return bytes.error();
  StoredFile stored;
  stored.bytes = std::move(*bytes);
  return stored;
}

// --- Set-up and stop ------------------------------------------------------------

awsManager::awsManager(std::shared_ptr<cache::Manager> cache, std::chrono::nanoseconds expiration,
                       std::unique_ptr<ObjectOperations> objects, S3StoreOptions options,
                       std::unique_ptr<Spool> spool)
    : cache_(std::move(cache)),
      expiration_(expiration),
      objects_(std::move(objects)),
      options_(std::move(options)),
      spool_(std::move(spool)) {}

Result<std::shared_ptr<awsManager>> awsManager::Open(std::shared_ptr<cache::Manager> cache,
                                                     std::chrono::nanoseconds expiration,
                                                     std::unique_ptr<ObjectOperations> objects,
                                                     S3StoreOptions options) {
  auto spool = Spool::Open(options.spool_dir, options.spool_max_bytes);
  if (!spool) return spool.error();
  std::shared_ptr<awsManager> store(new awsManager(std::move(cache), expiration, std::move(objects),
                                                   std::move(options), std::move(*spool)));
  // What an earlier run accepted is pending again before anyone can ask.
  std::size_t queued = 0;
  for (SpoolEntry& entry : store->spool_->TakeRecovered()) {
    if (!store->InReach(entry.path)) {
      // Accepted before S3_BUCKETS left its bucket out: never written there,
      // but kept for an operator to replay.
      const std::string moved = store->spool_->SetAside(entry, /*torn=*/false);
      log::Print("spool: save of " + entry.path + " from an earlier run is for a bucket out of " +
                 "reach; kept as " + moved);
      continue;
    }
    const std::uint64_t save = store->addToCurrentlyUploading(entry.path);
    if (store->options_.marks) store->options_.marks->SetPending(entry.path, entry.sequence);
    const std::uint64_t sequence = entry.sequence;
    store->jobs_.emplace(sequence, Job{std::move(entry), nullptr, save});
    ++queued;
  }
  store->unfinished_ = queued;
  if (queued > 0) {
    log::Print("spool: " + std::to_string(queued) + (queued == 1 ? " save" : " saves") +
               " from an earlier run queued for S3");
  }
  store->worker_ = std::thread([raw = store.get()] { raw->uploadRunner(); });
  if (store->options_.marks)
    store->refresher_ = std::thread([raw = store.get()] { raw->refresher(); });
  return store;
}

awsManager::~awsManager() {
  {
    std::lock_guard lock(work_mutex_);
    stopping_ = true;
    stopped_ = true;
  }
  work_changed_.notify_all();
  spool_->Close();
  if (worker_.joinable()) worker_.join();
  if (refresher_.joinable()) refresher_.join();
  LeaveAllPending();
}

size_t awsManager::Drain(std::chrono::steady_clock::time_point deadline) {
  size_t left = 0;
  {
    std::unique_lock lock(work_mutex_);
    if (work_changed_.wait_until(lock, deadline, [&] { return unfinished_ == 0; })) return 0;
    left = unfinished_;
    stopping_ = true;
    stopped_ = true;
  }
  // Out of time: nothing more starts after the attempt in progress; savers
  // waiting for room give up, and waiters learn their save is still spooled.
  work_changed_.notify_all();
  spool_->Close();
  LeaveAllPending();
  log::Print("shutdown: " + std::to_string(left) + (left == 1 ? " save" : " saves") +
             " left in the spool " + spool_->dir() + " for the next start");
  return left;
}

size_t awsManager::pending() const {
  std::lock_guard lock(work_mutex_);
  return unfinished_;
}

// --- The pending table ----------------------------------------------------------

bool awsManager::InReach(std::string_view path) const {
  const std::string_view bucket = path.substr(0, path.find('/'));
  if (!config::IsBucketName(bucket)) return false;
  return options_.buckets.empty() || std::find(options_.buckets.begin(), options_.buckets.end(),
                                               bucket) != options_.buckets.end();
}

std::uint64_t awsManager::addToCurrentlyUploading(const std::string& path) {
  std::lock_guard<std::mutex> lock(uploadSync_);
  // A remembered failure stays until a save of the path is stored or fails
  // in turn: a save refused before it was spooled changes nothing in S3.
  const std::uint64_t save = next_save_++;
  currentlyUploading_[path].saves.insert(save);
  metrics::PendingPaths(static_cast<std::int64_t>(currentlyUploading_.size()));
  return save;
}

bool awsManager::FailedRecently(std::string_view path) {
  const auto now = std::chrono::steady_clock::now();
  while (!failure_order_.empty() && now - failure_order_.front().first >= options_.failure_memory) {
    auto it = failures_.find(failure_order_.front().second);
    if (it != failures_.end() && it->second == failure_order_.front().first) failures_.erase(it);
    failure_order_.pop_front();
  }
  auto it = failures_.find(path);
  return it != failures_.end() && now - it->second < options_.failure_memory;
}

Result<std::string> awsManager::waitForUploadComplete(std::string_view path) {
  std::future<Outcome> outcome;
  {
    std::lock_guard<std::mutex> lock(uploadSync_);
    auto entry = currentlyUploading_.find(path);
    if (entry == currentlyUploading_.end()) {
      if (FailedRecently(path)) return FailedUpload();
      return std::string();
    }
    PendingPath& pending = entry->second;
    Waiter& waiter = pending.waiters.emplace_back();
    waiter.save = *pending.saves.rbegin();
    waiter.outcome = pending.last;
    outcome = waiter.slot.get_future();
  }
  if (outcome.wait_for(options_.pending_wait) != std::future_status::ready)
    return Error{"upload still pending", ErrorCode::kUnavailable};
  switch (outcome.get()) {
    case Outcome::kStored:
      return std::string();
    case Outcome::kFailed:
      return FailedUpload();
    case Outcome::kRefused: {
      // Every save of the path since it was last idle was refused: S3 holds
      // what it held before.
      std::lock_guard<std::mutex> lock(uploadSync_);
      if (FailedRecently(path)) return FailedUpload();
      return std::string();
    }
    case Outcome::kLeftInSpool:
      break;
  }
  return Error{"upload still pending at shutdown", ErrorCode::kUnavailable};
}

void awsManager::notifyOnUploadComplete(std::string_view path, std::uint64_t save,
                                        Outcome outcome) {
  std::lock_guard<std::mutex> lock(uploadSync_);
  auto entry = currentlyUploading_.find(path);
  if (entry == currentlyUploading_.end()) return;
  PendingPath& pending = entry->second;
  if (pending.saves.erase(save) == 0) return;
  const bool counts = outcome != Outcome::kRefused;
  if (counts) pending.last = outcome;
  // Reports come in the order saves reach S3, so the last one a waiter
  // sees is what S3 holds once none of its saves is left.
  const std::uint64_t oldest_left = pending.saves.empty() ? 0 : *pending.saves.begin();
  for (auto it = pending.waiters.begin(); it != pending.waiters.end();) {
    if (save > it->save) {
      ++it;
      continue;
    }
    if (counts) it->outcome = outcome;
    if (oldest_left != 0 && oldest_left <= it->save) {
      ++it;
      continue;
    }
    it->slot.set_value(it->outcome.value_or(Outcome::kRefused));
    it = pending.waiters.erase(it);
  }
  if (pending.saves.empty()) {
    if (pending.last == Outcome::kFailed) {
      const auto now = std::chrono::steady_clock::now();
      failures_[std::string(path)] = now;
      failure_order_.emplace_back(now, std::string(path));
    } else if (pending.last == Outcome::kStored) {
      if (auto failed = failures_.find(path); failed != failures_.end()) failures_.erase(failed);
    }
    currentlyUploading_.erase(entry);
  }
  metrics::PendingPaths(static_cast<std::int64_t>(currentlyUploading_.size()));
}

void awsManager::LeaveAllPending() {
  std::lock_guard<std::mutex> lock(uploadSync_);
  for (auto& [path, pending] : currentlyUploading_)
    for (Waiter& waiter : pending.waiters) waiter.slot.set_value(Outcome::kLeftInSpool);
  currentlyUploading_.clear();
}

void awsManager::FinishedOne() {
  std::lock_guard lock(work_mutex_);
  --unfinished_;
  work_changed_.notify_all();
}

// --- Saving -----------------------------------------------------------------------

UploadOutcome awsManager::Upload(UploadRequest request) {
  if (!InReach(request.Path)) return UploadOutcome::kRefusedPath;
  {
    std::lock_guard lock(work_mutex_);
    if (stopped_) return UploadOutcome::kFailed;
    ++unfinished_;
  }
  const std::string path = request.Path;
  const std::uint64_t save = addToCurrentlyUploading(path);
  const std::string_view data = request.Buffer ? std::string_view(*request.Buffer) : "";
  auto refuse = [&](const Error& error) {
    log::Print("S3 save of " + path + " not accepted: " + error.message);
    // The saver is told (500); what S3 held before is still there.
    notifyOnUploadComplete(path, save, Outcome::kRefused);
    FinishedOne();
    return UploadOutcome::kFailed;
  };
  // Waits here while the spool is full.
  Result<SpoolEntry> entry = spool_->Reserve(path, request.MimeType, data.size());
  if (!entry) return refuse(entry.error());
  {
    std::lock_guard lock(work_mutex_);
    writing_.insert(entry->sequence);
  }
  Status written = spool_->Write(*entry, data);
  const std::uint64_t sequence = entry->sequence;
  // Marked before the worker can see the job: a mark set after its upload
  // had cleared it would make other instances wait until it lapsed.
  if (written && options_.marks) options_.marks->SetPending(path, sequence);
  {
    std::lock_guard lock(work_mutex_);
    writing_.erase(sequence);
    if (written) {
      Job job{std::move(*entry), nullptr, save};
      if (in_memory_ < kWindow) {
        job.buffer = request.Buffer;
        ++in_memory_;
      }
      jobs_.emplace(sequence, std::move(job));
      metrics::S3QueueDepth(static_cast<std::int64_t>(jobs_.size()));
    }
  }
  work_changed_.notify_all();
  if (!written) return refuse(written.error());
  return UploadOutcome::kAccepted;
}

void awsManager::uploadRunner() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(work_mutex_);
      // The oldest spooled save, once no older one is still being written.
      work_changed_.wait(lock, [&] {
        return stopping_ ||
               (!jobs_.empty() && (writing_.empty() || *writing_.begin() > jobs_.begin()->first));
      });
      if (stopping_) return;
      auto first = jobs_.begin();
      job = std::move(first->second);
      jobs_.erase(first);
      metrics::S3QueueDepth(static_cast<std::int64_t>(jobs_.size()));
      if (job.buffer) --in_memory_;
      in_progress_.emplace(job.entry.path, job.entry.sequence);
    }
    const bool went_on = store(job);
    {
      std::lock_guard lock(work_mutex_);
      in_progress_.reset();
    }
    if (!went_on) return;
  }
}

bool awsManager::store(Job& job) {
  const SpoolEntry& entry = job.entry;
  const std::string& path = entry.path;
  auto report = [&](Outcome outcome) {
    if (options_.marks) options_.marks->Clear(path, entry.sequence, outcome == Outcome::kFailed);
    notifyOnUploadComplete(path, job.save, outcome);
    FinishedOne();
  };
  bool announced = false;
  for (int attempt = 0;; ++attempt) {
    SpoolContent mapped;
    std::string_view data;
    if (job.buffer) {
      data = *job.buffer;
    } else {
      Result<SpoolContent> content = spool_->Read(entry);
      if (!content) {
        const std::string moved = spool_->SetAside(entry, /*torn=*/true);
        log::Print("S3 upload of " + path + " failed: " + content.error().message +
                   "; set aside as " + moved);
        report(Outcome::kFailed);
        return true;
      }
      mapped = std::move(*content);
      data = mapped.bytes();
    }
    // An older entry of this path whose removal is not yet durable would
    // come back after a crash and overwrite this one.
    if (unsynced_removals_.count(path) > 0) {
      spool_->SyncRemovals();
      unsynced_removals_.clear();
    }
    Status stored = Status::Ok();
    try {
      stored = objects_->upload(path, data, entry.mime_type);
    } catch (const std::exception& e) {
      stored = Error{std::string("upload broke off: ") + e.what()};
    } catch (...) {
      stored = Error{"upload broke off"};
    }
    if (stored) {
      metrics::UploadDone();
      spool_->Remove(entry);
      unsynced_removals_.insert(path);
      report(Outcome::kStored);
      return true;
    }
    const auto age = std::chrono::milliseconds(NowUnixMs() - entry.accepted_unix_ms);
    const bool may_pass = stored.error().IsUnavailable();
    if (may_pass && age < options_.retry_for) {
      metrics::S3Retried();
      if (!announced) {
        log::Print("S3 upload of " + path + " failed, retrying for up to " +
                   Seconds(options_.retry_for) + ": " + stored.error().message);
        announced = true;
      }
      std::unique_lock lock(work_mutex_);
      if (work_changed_.wait_for(lock, BackOff(options_, attempt), [&] { return stopping_; }))
        return false;  // stays in the spool for the next start
      continue;
    }
    const std::string moved = spool_->SetAside(entry, /*torn=*/false);
    log::Print("S3 upload of " + path + " failed" +
               (may_pass ? " after retrying for " + Seconds(age) : std::string()) + ": " +
               stored.error().message + "; kept as " + moved);
    metrics::UploadFailed(FailureKind(stored.error()));
    report(Outcome::kFailed);
    return true;
  }
}

void awsManager::refresher() {
  // Marks live a while longer than this period, so a running instance's
  // marks never lapse and a dead one's soon do.
  constexpr auto kPeriod = std::chrono::seconds(5);
  std::unique_lock lock(work_mutex_);
  while (!work_changed_.wait_for(lock, kPeriod, [&] { return stopping_; })) {
    std::vector<std::pair<std::string, std::uint64_t>> alive;
    if (in_progress_) alive.push_back(*in_progress_);
    for (const auto& [sequence, job] : jobs_) alive.emplace_back(job.entry.path, sequence);
    lock.unlock();
    options_.marks->Refresh(alive);
    lock.lock();
  }
}

// --- Reading ------------------------------------------------------------------------

Result<std::string> awsManager::PresignNow(std::string_view path) {
  auto cached = cache_->Get(path);
  CountLookup(cached);
  if (cached) return std::move(*cached);
  auto url = objects_->presign(path, expiration_);
  if (url) (void)cache_->Set(path, *url, expiration_);
  return url;
}

Result<std::string> awsManager::Presign(const Context&, std::string_view path) {
  if (!InReach(path)) return OutOfReach();
  if (KeyTooLong(path)) return KeyTooLongError();
  const auto deadline = std::chrono::steady_clock::now() + options_.pending_wait;
  if (auto waited = waitForUploadComplete(path); !waited) return waited.error();
  if (options_.marks) {
    // A save of the path spooled on another instance.
    switch (options_.marks->WaitUntilSettled(path, deadline)) {
      case PendingMarks::State::kPending:
        return Error{"upload still pending", ErrorCode::kUnavailable};
      case PendingMarks::State::kFailed:
        return FailedUpload();
      case PendingMarks::State::kNone:
      case PendingMarks::State::kUnknown:
        break;
    }
  }
  return PresignNow(path);
}

namespace {

// Ends a presign of `path` with the URL cache's answer for it: the cached
// URL, else a fresh one, then cached.
void AnswerFromCache(cache::Manager& cache, ObjectOperations& objects,
                     std::chrono::nanoseconds expiration, const std::string& path,
                     Result<std::string> cached, const Manager::PresignCallback& done) {
  CountLookup(cached);
  if (cached) return done(std::move(cached));
  Result<std::string> url = objects.presign(path, expiration);
  if (url) cache.SetAsync(path, *url, expiration);
  done(std::move(url));
}

}  // namespace

bool awsManager::PresignWithoutWaiting(std::string_view path, PresignCallback done) {
  if (!InReach(path)) {
    done(OutOfReach());
    return true;
  }
  if (KeyTooLong(path)) {
    done(KeyTooLongError());
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(uploadSync_);
    if (currentlyUploading_.count(path) > 0) return false;
    if (FailedRecently(path)) {
      done(FailedUpload());
      return true;
    }
  }
  if (options_.marks) {
    // Another instance's mark is read without waiting, through the cache
    // (Redis, with the marks), in the same request as the URL: a save
    // pending anywhere, or Redis not answering, sends the caller to the
    // blocking form, which waits for the save or falls back to this
    // instance's own table; the URL read along with the mark then goes
    // unused (and uncounted: the blocking form reads it again).
    std::vector<std::string> keys{PendingMarkKey(path), std::string(path)};
    cache_->GetManyAsync(std::move(keys), [this, key = std::string(path), done = std::move(done)](
                                              std::vector<Result<std::string>> got) mutable {
      Result<std::string>& mark = got[0];
      if (mark || mark.error().IsUnavailable())
        return done(Error{"a save of the path may be pending", ErrorCode::kWouldBlock});
      // The read refused as a whole (a key this user may not read, say) says
      // nothing of the URL: it is read on its own, the mark taken as absent.
      if (mark.error().code != ErrorCode::kNotFound)
        return PresignCachedAsync(std::move(key), std::move(done));
      AnswerFromCache(*cache_, *objects_, expiration_, key, std::move(got[1]), done);
    });
    return true;
  }
  PresignCachedAsync(std::string(path), std::move(done));
  return true;
}

void awsManager::PresignCachedAsync(std::string path, PresignCallback done) {
  cache_->GetAsync(path,
                   [this, key = path, done = std::move(done)](Result<std::string> cached) mutable {
                     AnswerFromCache(*cache_, *objects_, expiration_, key, std::move(cached), done);
                   });
}

Result<std::string> awsManager::Download(const Context&, std::string_view path) {
  if (!InReach(path)) return OutOfReach();
  if (KeyTooLong(path)) return KeyTooLongError();
  return objects_->download(path);
}

Result<StoredFile> awsManager::Fetch(const Context& ctx, std::string_view path) {
  if (!InReach(path)) return OutOfReach();
  if (KeyTooLong(path)) return KeyTooLongError();
  return objects_->fetch(path, ctx.read);
}

}  // namespace qel::resource
