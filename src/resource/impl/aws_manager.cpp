#include "resource/impl/aws_manager.h"

#include <pthread.h>
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <future>
#include <random>
#include <utility>

#include "config/config.h"
#include "log/service_log.h"
#include "metrics/service_metrics.h"
#include "resource/impl/s3_pending_marks.h"
#include "sys/current_loop.h"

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

// Whether a store path names an object at all: a bucket alone ("photos",
// "photos/") names none.
bool NamesAKey(std::string_view path) {
  const auto slash = path.find('/');
  return slash != std::string_view::npos && slash + 1 < path.size();
}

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

// How often S3 is asked whether it is back while saves wait.
constexpr auto kProbePeriod = std::chrono::seconds(1);

std::string Seconds(std::chrono::milliseconds ms) {
  return std::to_string((ms.count() + 500) / 1000) + " s";
}

}  // namespace

Status ObjectOperations::Probe(std::string_view) {
  return Status::Ok();
}

std::string_view ObjectOperations::RetryReason(const Error& error) const {
  return error.code == ErrorCode::kTimeout ? "timeout" : "unavailable";
}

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
      spool_(std::move(spool)),
      pool_(options_.pool ? *options_.pool : work::Pool::Io()) {}

Result<std::shared_ptr<awsManager>> awsManager::Open(std::shared_ptr<cache::Manager> cache,
                                                     std::chrono::nanoseconds expiration,
                                                     std::unique_ptr<ObjectOperations> objects,
                                                     S3StoreOptions options) {
  auto spool = Spool::Open(options.spool_dir, options.spool_max_bytes,
                           options.fs ? options.fs : fs::RealFileSystem());
  if (!spool) return spool.error();
  std::shared_ptr<awsManager> store(new awsManager(std::move(cache), expiration, std::move(objects),
                                                   std::move(options), std::move(*spool)));
  // What an earlier run accepted is pending again before anyone can ask.
  std::size_t queued = 0;
  for (SpoolEntry& entry : store->spool_->TakeRecovered()) {
    {
      sys::MutexLock lock(store->version_mutex_);
      store->last_version_ = std::max(store->last_version_, entry.version);
    }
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
    Job job{std::move(entry), nullptr, save};
    job.recovered = true;
    sys::MutexLock lock(store->work_mutex_);
    store->jobs_.emplace(sequence, std::move(job));
    ++queued;
  }
  {
    sys::MutexLock lock(store->work_mutex_);
    store->unfinished_ = queued;
    store->NoteBacklog();
  }
  store->RecallFailures();
  if (Status configured = store->objects_->Configured(); !configured) {
    // Known before any save arrives: refusing them beats acknowledging
    // saves that can only fail.
    store->not_configured_ = configured.error().message;
    log::Print("S3 store not configured: " + store->not_configured_ +
               "; every save is answered 503 until it is set");
  }
  if (queued > 0) {
    log::Print("spool: " + std::to_string(queued) + (queued == 1 ? " save" : " saves") +
               " from an earlier run queued for S3");
  }
  store->runner_ = std::thread([raw = store.get()] { raw->uploadRunner(); });
  if (store->options_.marks)
    store->refresher_ = std::thread([raw = store.get()] { raw->refresher(); });
  return store;
}

awsManager::~awsManager() {
  {
    sys::MutexLock lock(work_mutex_);
    stopping_ = true;
    stopped_ = true;
    destroying_ = true;
  }
  work_changed_.NotifyAll();
  spool_->Close();
  runner_.join();
  if (refresher_.joinable()) refresher_.join();
  {
    // Tasks still queued on the pool find the store stopping and end.
    sys::MutexLock lock(work_mutex_);
    while (running_ != 0) work_changed_.Wait(work_mutex_);
  }
  LeaveAllPending();
}

size_t awsManager::Drain(std::chrono::steady_clock::time_point deadline) {
  size_t left = 0;
  {
    sys::MutexLock lock(work_mutex_);
    while (unfinished_ != 0 && work_changed_.WaitUntil(work_mutex_, deadline)) {
    }
    if (unfinished_ == 0) return 0;
    left = unfinished_;
    stopping_ = true;
    stopped_ = true;
  }
  // Out of time: nothing more starts after the attempt in progress; savers
  // waiting for room give up, and waiters learn their save is still spooled.
  work_changed_.NotifyAll();
  spool_->Close();
  LeaveAllPending();
  log::Print("shutdown: " + std::to_string(left) + (left == 1 ? " save" : " saves") +
             " left in the spool " + spool_->dir() + " for the next start");
  return left;
}

size_t awsManager::pending() const {
  sys::MutexLock lock(work_mutex_);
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
  sys::MutexLock lock(uploadSync_);
  // A remembered failure stays until a save of the path is stored or fails
  // in turn: a save refused before it was spooled changes nothing in S3.
  const std::uint64_t save = next_save_++;
  currentlyUploading_[path].saves.insert(save);
  metrics::PendingPaths(static_cast<std::int64_t>(currentlyUploading_.size()));
  return save;
}

void awsManager::RememberFailure(std::string_view path,
                                 std::chrono::steady_clock::time_point when) {
  failures_[std::string(path)] = when;
  failure_order_.emplace_back(when, std::string(path));
}

void awsManager::RecallFailures() {
  const std::int64_t now_ms = NowUnixMs();
  std::vector<FailedSave> saves = spool_->FailedSince(now_ms - options_.failure_memory.count());
  // Oldest first: the memory forgets from its front.
  std::sort(saves.begin(), saves.end(), [](const FailedSave& a, const FailedSave& b) {
    return a.failed_unix_ms < b.failed_unix_ms;
  });
  const auto now = std::chrono::steady_clock::now();
  std::size_t recalled = 0;
  sys::MutexLock lock(uploadSync_);
  for (const FailedSave& save : saves) {
    if (!InReach(save.path)) continue;
    const auto age =
        std::chrono::milliseconds(std::max<std::int64_t>(0, now_ms - save.failed_unix_ms));
    RememberFailure(save.path, now - age);
    recalled_failures_[save.path] = save.version;
    ++recalled;
  }
  if (recalled > 0) {
    log::Print("spool: " + std::to_string(recalled) +
               (recalled == 1 ? " path whose newest save" : " paths whose newest saves") +
               " failed in an earlier run answer \"failed upload\" until saved again");
  }
}

bool awsManager::ConfirmFailure(std::string_view path) {
  std::uint64_t failed_version = 0;
  {
    sys::MutexLock lock(uploadSync_);
    auto recalled = recalled_failures_.find(path);
    if (recalled == recalled_failures_.end()) return true;
    failed_version = recalled->second;
  }
  // A newer save may have been stored after the failure, by the earlier run
  // or another instance: S3 tells.
  Result<std::uint64_t> held = objects_->StoredVersion(path);
  sys::MutexLock lock(uploadSync_);
  auto recalled = recalled_failures_.find(path);
  if (recalled == recalled_failures_.end() || recalled->second != failed_version)
    return FailedRecently(path);
  if (!held && !held.error().IsNotFound()) return true;  // asked again next time
  recalled_failures_.erase(recalled);
  if (held && failed_version != 0 && *held >= failed_version) {
    if (auto failed = failures_.find(path); failed != failures_.end()) failures_.erase(failed);
    return false;
  }
  return true;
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

Result<std::string> awsManager::waitForUploadComplete(std::string_view path, bool& settled_here) {
  settled_here = false;
  std::future<Outcome> outcome;
  {
    sys::MutexLock lock(uploadSync_);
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
      settled_here = true;
      return std::string();
    case Outcome::kFailed:
      return FailedUpload();
    case Outcome::kRefused: {
      // Every save of the path since it was last idle was refused: S3 holds
      // what it held before.
      sys::MutexLock lock(uploadSync_);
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
  sys::MutexLock lock(uploadSync_);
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
    const Outcome told = it->outcome.value_or(Outcome::kRefused);
    if (it->notify)
      it->notify(told);
    else
      it->slot.set_value(told);
    it = pending.waiters.erase(it);
  }
  if (counts) {
    // This run's own outcome replaces what failed/ told of an earlier one.
    if (auto recalled = recalled_failures_.find(path); recalled != recalled_failures_.end())
      recalled_failures_.erase(recalled);
  }
  if (pending.saves.empty()) {
    if (pending.last == Outcome::kFailed) {
      RememberFailure(path, std::chrono::steady_clock::now());
    } else if (pending.last == Outcome::kStored) {
      if (auto failed = failures_.find(path); failed != failures_.end()) failures_.erase(failed);
    }
    currentlyUploading_.erase(entry);
  }
  metrics::PendingPaths(static_cast<std::int64_t>(currentlyUploading_.size()));
}

std::uint64_t awsManager::StoredHere(std::string_view path) {
  sys::MutexLock lock(uploadSync_);
  auto entry = currentlyUploading_.find(path);
  return entry == currentlyUploading_.end() ? 0 : entry->second.stored_version;
}

void awsManager::NoteStored(std::string_view path, std::uint64_t version) {
  sys::MutexLock lock(uploadSync_);
  auto entry = currentlyUploading_.find(path);
  if (entry != currentlyUploading_.end())
    entry->second.stored_version = std::max(entry->second.stored_version, version);
}

void awsManager::LeaveAllPending() {
  sys::MutexLock lock(uploadSync_);
  for (auto& [path, pending] : currentlyUploading_)
    for (Waiter& waiter : pending.waiters) {
      if (waiter.notify)
        waiter.notify(Outcome::kLeftInSpool);
      else
        waiter.slot.set_value(Outcome::kLeftInSpool);
    }
  currentlyUploading_.clear();
}

void awsManager::FinishedOne() {
  sys::MutexLock lock(work_mutex_);
  --unfinished_;
  NoteBacklog();
  work_changed_.NotifyAll();
}

void awsManager::NoteBacklog() {
  std::int64_t oldest = 0;
  auto consider = [&](const SpoolEntry& entry) {
    if (oldest == 0 || entry.accepted_unix_ms < oldest)
      oldest = std::max<std::int64_t>(1, entry.accepted_unix_ms);
  };
  // Sequences follow acceptance: the first queued job and the jobs in
  // progress hold the oldest.
  if (!jobs_.empty()) consider(jobs_.begin()->second.entry);
  for (const auto& [sequence, entry] : in_progress_) consider(*entry);
  metrics::Service().s3_oldest_pending_ms.store(oldest, std::memory_order_relaxed);
  metrics::Service().s3_backlog.store(static_cast<std::int64_t>(unfinished_),
                                      std::memory_order_relaxed);
}

// --- Saving -----------------------------------------------------------------------

UploadOutcome awsManager::Upload(UploadRequest request) {
  auto outcome = std::make_shared<std::promise<UploadOutcome>>();
  std::future<UploadOutcome> answered = outcome->get_future();
  UploadAsync(std::move(request), [outcome](UploadOutcome o) { outcome->set_value(o); });
  return answered.get();
}

void awsManager::UploadAsync(UploadRequest request, UploadDone done) {
  if (!InReach(request.Path) || !NamesAKey(request.Path)) return done(UploadOutcome::kRefusedPath);
  if (!not_configured_.empty()) return done(UploadOutcome::kNotConfigured);
  {
    sys::MutexLock lock(work_mutex_);
    if (stopped_) return done(UploadOutcome::kFailed);
    ++unfinished_;
  }
  const std::string path = request.Path;
  const std::uint64_t save = addToCurrentlyUploading(path);
  const std::size_t size = request.Buffer ? request.Buffer->size() : 0;
  // Versioned before it is acknowledged: a save acknowledged later, here or
  // on another instance, gets a higher version and wins in S3.
  const std::uint64_t version = NextVersion();
  // It may wait while the spool is full; readiness says so meanwhile.
  const std::uint64_t used = spool_->used_bytes();
  const bool waits = used > 0 && used + size > options_.spool_max_bytes;
  if (waits) metrics::Service().spool_waiting.fetch_add(1, std::memory_order_relaxed);
  const std::string mime_type = request.MimeType;
  spool_->ReserveAsync(path, mime_type, size,
                       std::chrono::steady_clock::now() + options_.pending_wait,
                       [this, request = std::move(request), done = std::move(done), save, version,
                        waits](Result<SpoolEntry> entry) mutable {
                         if (waits)
                           metrics::Service().spool_waiting.fetch_sub(1, std::memory_order_relaxed);
                         done(Spooled(std::move(request), std::move(entry), save, version));
                       });
}

UploadOutcome awsManager::Spooled(UploadRequest request, Result<SpoolEntry> entry,
                                  std::uint64_t save, std::uint64_t version) {
  const std::string& path = request.Path;
  const std::string_view data = request.Buffer ? std::string_view(*request.Buffer) : "";
  auto refuse = [&](const Error& error, bool no_room) {
    if (no_room) {
      NoteNoRoom(path, error);
    } else {
      log::Print("S3 save of " + path + " not accepted: " + error.message);
    }
    // The saver is told (500, or 503 to come back); what S3 held before is
    // still there.
    notifyOnUploadComplete(path, save, Outcome::kRefused);
    FinishedOne();
    return no_room ? UploadOutcome::kNoRoom : UploadOutcome::kFailed;
  };
  if (!entry) return refuse(entry.error(), entry.error().code == ErrorCode::kTimeout);
  {
    sys::MutexLock lock(work_mutex_);
    writing_.emplace(entry->sequence, path);
  }
  entry->version = version;
  Status written = spool_->Write(*entry, data);
  metrics::Service().spool_disk_failing.store(!written, std::memory_order_relaxed);
  const std::uint64_t sequence = entry->sequence;
  // Marked before the worker can see the job: a mark set after its upload
  // had cleared it would make other instances wait until it lapsed.
  if (written && options_.marks) options_.marks->SetPending(path, sequence);
  {
    sys::MutexLock lock(work_mutex_);
    writing_.erase(sequence);
    if (written) {
      Job job{std::move(*entry), nullptr, save};
      std::optional<mem::Budget::Grant> room;
      if (in_memory_ < kWindow && options_.memory) room = options_.memory->TryReserve(data.size());
      if (in_memory_ < kWindow && (!options_.memory || room)) {
        job.buffer = request.Buffer;
        if (room) job.buffer_held = std::move(*room);
        ++in_memory_;
      }
      jobs_.emplace(sequence, std::move(job));
      metrics::S3QueueDepth(static_cast<std::int64_t>(jobs_.size()));
      NoteBacklog();
    }
  }
  work_changed_.NotifyAll();
  if (!written) return refuse(written.error(), written.error().IsUnavailable());
  return UploadOutcome::kAccepted;
}

void awsManager::NoteNoRoom(std::string_view path, const Error& error) {
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t since_last_line = 0;
  {
    sys::MutexLock lock(no_room_mutex_);
    if (no_room_logged_ && now - *no_room_logged_ < options_.no_room_log_period) {
      ++no_room_unlogged_;
      return;
    }
    since_last_line = std::exchange(no_room_unlogged_, 0);
    no_room_logged_ = now;
  }
  log::Print(
      "S3 spool out of room: save of " + std::string(path) + " answered 503: " + error.message +
      (since_last_line > 0 ? "; " + std::to_string(since_last_line) +
                                 " more saves refused for want of room since the last such line"
                           : std::string()));
}

std::uint64_t awsManager::NextVersion() {
  const auto now_us =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  std::uint64_t floor = 0;
  {
    sys::MutexLock lock(version_mutex_);
    floor = std::max(now_us, last_version_ + 1);
  }
  std::uint64_t version = floor;
  if (options_.marks) {
    // Without Redis the clock orders this instance's saves as before; the
    // marks' own log line says Redis is away.
    if (Result<std::uint64_t> shared = options_.marks->NextVersion(floor)) version = *shared;
  }
  sys::MutexLock lock(version_mutex_);
  version = std::max(version, last_version_ + 1);
  last_version_ = version;
  return version;
}

awsManager::Jobs::iterator awsManager::NextJob(std::chrono::steady_clock::time_point now,
                                               std::chrono::steady_clock::time_point& wake) {
  wake = std::chrono::steady_clock::time_point::max();
  // The first save of each path still being written: later ones of that
  // path wait for it.
  std::unordered_map<std::string_view, std::uint64_t> first_writing;
  for (const auto& [sequence, path] : writing_) first_writing.emplace(path, sequence);
  // Paths met in this scan whose oldest spooled save cannot start yet.
  std::unordered_set<std::string_view> held;
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    const std::string_view path = it->second.entry.path;
    if (held.count(path) > 0) continue;
    const auto writing = first_writing.find(path);
    const bool behind_a_write = writing != first_writing.end() && writing->second < it->first;
    if (behind_a_write || busy_paths_.count(path) > 0) {
      held.insert(path);
      continue;
    }
    if (it->second.not_before > now) {
      wake = std::min(wake, it->second.not_before);
      held.insert(path);
      continue;
    }
    return it;
  }
  return jobs_.end();
}

void awsManager::uploadRunner() {
  pthread_setname_np(pthread_self(), "qel-uploads");
  const int concurrency = std::max(1, options_.upload_concurrency);
  sys::MutexLock lock(work_mutex_);
  for (;;) {
    if (stopping_) {
      // Stopped by a drain out of time: idle until the store goes.
      while (!destroying_) work_changed_.Wait(work_mutex_);
      return;
    }
    auto wake = std::chrono::steady_clock::time_point::max();
    auto next =
        running_ < concurrency ? NextJob(std::chrono::steady_clock::now(), wake) : jobs_.end();
    if (next == jobs_.end()) {
      if (running_ < concurrency && ProbeIfDue(wake)) continue;
      if (wake == std::chrono::steady_clock::time_point::max()) {
        work_changed_.Wait(work_mutex_);
      } else {
        work_changed_.WaitUntil(work_mutex_, wake);
      }
      continue;
    }
    auto job = std::make_shared<Job>(std::move(next->second));
    jobs_.erase(next);
    metrics::S3QueueDepth(static_cast<std::int64_t>(jobs_.size()));
    if (job->buffer) --in_memory_;
    in_progress_.emplace(job->entry.sequence, &job->entry);
    busy_paths_.insert(job->entry.path);
    ++running_;
    // Admitted work: an accepted save is never turned away by a busy pool,
    // and at most `concurrency` of them wait there.
    pool_.Post([this, job] { RunJob(*job); });
  }
}

void awsManager::RunJob(Job& job) {
  const std::uint64_t sequence = job.entry.sequence;
  bool attempted = false;
  Attempt attempt = Attempt::kRetryLater;
  {
    sys::MutexLock lock(work_mutex_);
    attempted = !stopping_;  // nothing starts once the store stops
  }
  if (attempted) attempt = store(job);
  // Its bytes in memory go back now: not when the task that ran it is let go
  // (by then the store, and the budget they came from, may be gone), and not
  // under the lock (the budget's waiters run on this thread). A save tried
  // again later reads them back from the spool.
  job.buffer.reset();
  job.buffer_held.Reset();
  sys::MutexLock lock(work_mutex_);
  in_progress_.erase(sequence);
  busy_paths_.erase(job.entry.path);
  if (attempt == Attempt::kRetryLater) {
    // The first probe comes a second after S3 began failing.
    if (const auto now = std::chrono::steady_clock::now(); job.waits_for_s3 && next_probe_ < now)
      next_probe_ = now + kProbePeriod;
    // Back in the queue, first of its path, holding no memory.
    jobs_.emplace(sequence, std::move(job));
    metrics::S3QueueDepth(static_cast<std::int64_t>(jobs_.size()));
  }
  NoteBacklog();
  --running_;
  // The path is free for its next save, or a back-off began.
  work_changed_.NotifyAll();
}

bool awsManager::ProbeIfDue(std::chrono::steady_clock::time_point& wake) {
  const auto now = std::chrono::steady_clock::now();
  const Job* waiting = nullptr;
  for (const auto& [sequence, job] : jobs_) {
    if (job.waits_for_s3 && job.not_before > now) {
      waiting = &job;
      break;
    }
  }
  if (waiting == nullptr || probing_) return false;
  if (now < next_probe_) {
    wake = std::min(wake, next_probe_);
    return false;
  }
  probing_ = true;
  ++running_;
  pool_.Post([this, path = waiting->entry.path] {
    bool stopping = false;
    {
      sys::MutexLock lock(work_mutex_);
      stopping = stopping_;
    }
    // A stopping store asks S3 nothing more.
    const bool answered = !stopping && static_cast<bool>(objects_->Probe(path));
    sys::MutexLock lock(work_mutex_);
    probing_ = false;
    --running_;
    work_changed_.NotifyAll();
    if (stopping) return;
    metrics::S3Probed(answered);
    next_probe_ = std::chrono::steady_clock::now() + kProbePeriod;
    // Only a return ends the back-offs: while S3 answers, a save that still
    // fails (a key S3 keeps answering 5xx for) keeps its own back-off.
    if (answered && s3_away_) {
      for (auto& [sequence, job] : jobs_)
        if (job.waits_for_s3) job.not_before = {};
    }
    s3_away_ = !answered;
  });
  return true;
}

awsManager::Attempt awsManager::store(Job& job) {
  job.waits_for_s3 = false;
  const SpoolEntry& entry = job.entry;
  const std::string& path = entry.path;
  auto report = [&](Outcome outcome) {
    // Its memory goes back before the save counts as done: a drain that
    // found nothing left then finds the budget whole, and the store, with
    // the budget after it, may go while this task is still being let go.
    job.buffer.reset();
    job.buffer_held.Reset();
    if (options_.marks) options_.marks->Clear(path, entry.sequence, outcome == Outcome::kFailed);
    notifyOnUploadComplete(path, job.save, outcome);
    FinishedOne();
    return Attempt::kDone;
  };
  // Instances upload a path one at a time: a save whose path another
  // instance is uploading waits a moment, holding no worker. Without an
  // answer from Redis the upload goes on, checked by version alone.
  bool locked = false;
  if (options_.marks) {
    switch (options_.marks->TakeUploadLock(path, entry.sequence)) {
      case PendingMarks::Lock::kOthers: {
        thread_local std::mt19937_64 random{std::random_device{}()};
        job.not_before =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(50 + random() % 200);
        return Attempt::kRetryLater;
      }
      case PendingMarks::Lock::kOurs:
        locked = true;
        break;
      case PendingMarks::Lock::kUnknown:
        break;
    }
  }
  struct Unlock {
    PendingMarks* marks;
    const SpoolEntry& entry;
    ~Unlock() {
      if (marks) marks->ReleaseUploadLock(entry.path, entry.sequence);
    }
  } unlock{locked ? options_.marks.get() : nullptr, entry};

  // A newer save of the path already in S3 (from another instance, or an
  // earlier run: a spool left behind, an entry replayed from failed/) wins
  // over this one, whatever the order of the uploads. A save this run
  // accepted, with no other instance sharing Redis, has nothing newer to
  // meet: the saves of its path here go in order.
  const bool others_may_write = options_.marks != nullptr || job.recovered;
  Result<std::uint64_t> held =
      others_may_write ? objects_->StoredVersion(path) : Result<std::uint64_t>(0);
  if (held) held = std::max(*held, StoredHere(path));
  if (held && entry.version != 0 && *held >= entry.version) {
    if (*held > entry.version) {
      log::Print("S3 upload of " + path + " superseded: S3 holds a newer save (version " +
                 std::to_string(*held) + " over " + std::to_string(entry.version) + ")");
      metrics::UploadSuperseded();
    }
    spool_->Remove(entry);
    {
      sys::MutexLock lock(removals_mutex_);
      unsynced_removals_.insert(path);
    }
    return report(Outcome::kStored);
  }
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
      return report(Outcome::kFailed);
    }
    mapped = std::move(*content);
    data = mapped.bytes();
  }
  {
    // An older entry of this path whose removal is not yet durable would
    // come back after a crash and overwrite this one. The sync makes every
    // removal listed before it durable; later ones stay listed.
    sys::MutexLock lock(removals_mutex_);
    if (unsynced_removals_.count(path) > 0) {
      std::unordered_set<std::string> synced;
      synced.swap(unsynced_removals_);
      lock.Unlock();
      spool_->SyncRemovals();
    }
  }
  ObjectOperations::Ticket ticket;
  ticket.version = entry.version;
  if (locked) {
    // The fence: a lock that lapsed (a stall longer than its life) may now
    // be another's, whose upload must not be overwritten by this one.
    ticket.before_final = [&]() -> Status {
      if (options_.marks->CheckUploadLock(path, entry.sequence) == PendingMarks::Lock::kOthers)
        return Error{"lost the upload lock of the path", ErrorCode::kUnavailable};
      return Status::Ok();
    };
  }
  ticket.recorded_upload = [&] { return spool_->RecordedUpload(entry); };
  ticket.record_upload = [&](std::string_view id) { return spool_->RecordUpload(entry, id); };
  // A run that died, or an attempt that failed, may have left an upload of
  // the path open that no record names; this instance alone uploads the
  // path now (under its lock, or with no other instance sharing Redis).
  ticket.sweep = (job.recovered || job.attempt > 0) && (locked || !options_.marks);
  Status stored = Status::Ok();
  try {
    stored = objects_->upload(path, data, entry.mime_type, ticket);
  } catch (const std::exception& e) {
    stored = Error{std::string("upload broke off: ") + e.what()};
  } catch (...) {
    stored = Error{"upload broke off"};
  }
  if (stored) {
    metrics::UploadDone();
    NoteStored(path, entry.version);
    spool_->Remove(entry);
    {
      sys::MutexLock lock(removals_mutex_);
      unsynced_removals_.insert(path);
    }
    return report(Outcome::kStored);
  }
  const auto age = std::chrono::milliseconds(NowUnixMs() - entry.accepted_unix_ms);
  const bool may_pass = stored.error().IsUnavailable();
  if (may_pass) metrics::UploadRetrying(NowUnixMs());
  if (may_pass && age < options_.retry_for) {
    metrics::S3Retried(objects_->RetryReason(stored.error()));
    job.waits_for_s3 = true;
    if (!job.announced) {
      log::Print("S3 upload of " + path + " failed, retrying for up to " +
                 Seconds(options_.retry_for) + ": " + stored.error().message);
      job.announced = true;
    }
    if (!job.backoff) {
      job.backoff.emplace(
          sys::BackoffPolicy{options_.retry_base, options_.retry_cap, sys::Jitter::kDecorrelated});
    }
    ++job.attempt;
    job.not_before = std::chrono::steady_clock::now() + job.backoff->Next();
    return Attempt::kRetryLater;
  }
  const std::string moved = spool_->SetAside(entry, /*torn=*/false);
  log::Print("S3 upload of " + path + " failed" +
             (may_pass ? " after retrying for " + Seconds(age) : std::string()) + ": " +
             stored.error().message + "; kept as " + moved);
  metrics::UploadFailed(FailureKind(stored.error()));
  return report(Outcome::kFailed);
}

void awsManager::refresher() {
  // Marks live a while longer than this period, so a running instance's
  // marks never lapse and a dead one's soon do.
  constexpr auto kPeriod = std::chrono::seconds(5);
  sys::MutexLock lock(work_mutex_);
  for (;;) {
    const auto refresh_at = std::chrono::steady_clock::now() + kPeriod;
    while (!stopping_ && work_changed_.WaitUntil(work_mutex_, refresh_at)) {
    }
    if (stopping_) break;
    std::vector<std::pair<std::string, std::uint64_t>> alive;
    for (const auto& [sequence, entry] : in_progress_) alive.emplace_back(entry->path, sequence);
    for (const auto& [sequence, job] : jobs_) alive.emplace_back(job.entry.path, sequence);
    lock.Unlock();
    options_.marks->Refresh(alive);
    lock.Lock();
  }
  while (!destroying_) work_changed_.Wait(work_mutex_);  // as the workers do
}

// --- Reading ------------------------------------------------------------------------

Result<std::string> awsManager::PresignNow(std::string_view path) {
  auto cached = cache_->Get(path);
  CountLookup(cached);
  if (cached) return std::move(*cached);
  auto url = objects_->presign(path, expiration_);
  // A cache that just failed to answer is not asked again in this presign.
  if (url && !cached.error().IsUnavailable()) (void)cache_->Set(path, *url, expiration_);
  return url;
}

Result<std::string> awsManager::Presign(const Context&, std::string_view path) {
  if (!InReach(path)) return OutOfReach();
  if (KeyTooLong(path)) return KeyTooLongError();
  const auto deadline = std::chrono::steady_clock::now() + options_.pending_wait;
  bool settled_here = false;
  if (auto waited = waitForUploadComplete(path, settled_here); !waited) {
    if (!waited.error().IsNotFound() || ConfirmFailure(path)) return waited.error();
  }
  if (options_.marks) {
    // A save of the path spooled on another instance.
    switch (options_.marks->WaitUntilSettled(path, deadline)) {
      case PendingMarks::State::kPending:
        return Error{"upload still pending", ErrorCode::kUnavailable};
      case PendingMarks::State::kFailed:
        return FailedUpload();
      case PendingMarks::State::kUnknown:
        // Another instance may hold a save of the path nobody here can
        // see: a URL now may lead to nothing, or to older content.
        if (!settled_here) {
          metrics::MarksUnreadable();
          if (options_.presign_requires_marks)
            return Error{"pending saves cannot be read", ErrorCode::kUnavailable};
        }
        break;
      case PendingMarks::State::kNone:
        break;
    }
  }
  return PresignNow(path);
}

namespace {

// Ends a presign of `path` with the URL cache's answer for it: the cached
// URL, else a fresh one, then cached; kWouldBlock when signing would wait
// for credentials.
void AnswerFromCache(cache::Manager& cache, ObjectOperations& objects,
                     std::chrono::nanoseconds expiration, const std::string& path,
                     Result<std::string> cached, const Manager::PresignCallback& done) {
  CountLookup(cached);
  if (cached) return done(std::move(cached));
  Result<std::string> url = objects.presignWithoutWaiting(path, expiration);
  if (url && !cached.error().IsUnavailable()) cache.SetAsync(path, *url, expiration);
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
  const auto deadline = std::chrono::steady_clock::now() + options_.pending_wait;
  {
    sys::MutexLock lock(uploadSync_);
    if (currentlyUploading_.count(path) == 0 && FailedRecently(path)) {
      // A failure of an earlier run is checked against S3 first.
      if (recalled_failures_.count(path) > 0) return false;
      done(FailedUpload());
      return true;
    }
  }
  // A save of the path pending here: the presign waits for it on this loop.
  if (sys::CurrentLoop() != nullptr && WaitForLocalSavesOnLoop(std::string(path), deadline, done))
    return true;
  {
    sys::MutexLock lock(uploadSync_);
    if (currentlyUploading_.count(path) > 0) return false;  // no loop to wait on
  }
  PresignAfterLocalSaves(std::string(path), /*settled_here=*/false, deadline, std::move(done));
  return true;
}

namespace {

// What a presign answers when the saves it waits for are still pending.
Error StillPending() {
  return Error{"upload still pending", ErrorCode::kUnavailable};
}

}  // namespace

bool awsManager::WaitForLocalSavesOnLoop(const std::string& path,
                                         std::chrono::steady_clock::time_point deadline,
                                         PresignCallback& done) {
  boost::asio::io_context& loop = *sys::CurrentLoop();
  // Both ends of the wait run on `loop`: the outcome, posted there by the
  // worker that reports the save, and the timer at the deadline. The first
  // one answers.
  struct Wait {
    explicit Wait(boost::asio::io_context& loop) : timer(loop) {}
    boost::asio::steady_timer timer;
    PresignCallback done;
    bool answered = false;
  };
  auto wait = std::make_shared<Wait>(loop);
  std::uint64_t id = 0;
  {
    sys::MutexLock lock(uploadSync_);
    auto entry = currentlyUploading_.find(path);
    if (entry == currentlyUploading_.end()) return false;
    PendingPath& pending = entry->second;
    Waiter& waiter = pending.waiters.emplace_back();
    waiter.save = *pending.saves.rbegin();
    waiter.outcome = pending.last;
    waiter.id = id = next_waiter_++;
    wait->done = std::move(done);
    waiter.notify = [this, &loop, wait, path, deadline](Outcome outcome) {
      boost::asio::post(loop, [this, wait, path, deadline, outcome] {
        if (std::exchange(wait->answered, true)) return;
        wait->timer.cancel();
        PresignAfterOutcome(path, outcome, deadline, std::move(wait->done));
      });
    };
  }
  wait->timer.expires_at(deadline);
  wait->timer.async_wait([this, wait, path, id](const boost::system::error_code& ec) {
    if (ec || std::exchange(wait->answered, true)) return;
    {
      sys::MutexLock lock(uploadSync_);
      if (auto entry = currentlyUploading_.find(path); entry != currentlyUploading_.end())
        entry->second.waiters.remove_if([id](const Waiter& w) { return w.id == id; });
    }
    wait->done(StillPending());
  });
  return true;
}

void awsManager::PresignAfterOutcome(std::string path, Outcome outcome,
                                     std::chrono::steady_clock::time_point deadline,
                                     PresignCallback done) {
  switch (outcome) {
    case Outcome::kStored:
      return PresignAfterLocalSaves(std::move(path), /*settled_here=*/true, deadline,
                                    std::move(done));
    case Outcome::kFailed:
      break;
    case Outcome::kRefused: {
      // Every save of the path since it was last idle was refused: S3 holds
      // what it held before.
      bool failed;
      {
        sys::MutexLock lock(uploadSync_);
        failed = FailedRecently(path);
      }
      if (!failed)
        return PresignAfterLocalSaves(std::move(path), /*settled_here=*/false, deadline,
                                      std::move(done));
      break;
    }
    case Outcome::kLeftInSpool:
      return done(Error{"upload still pending at shutdown", ErrorCode::kUnavailable});
  }
  bool recalled;
  {
    sys::MutexLock lock(uploadSync_);
    recalled = recalled_failures_.count(path) > 0;
  }
  // A failure recalled from an earlier run is checked against S3, which
  // blocks: the blocking form does that.
  if (recalled) return done(Error{"a failure to check against S3", ErrorCode::kWouldBlock});
  done(FailedUpload());
}

void awsManager::PresignAfterLocalSaves(std::string path, bool settled_here,
                                        std::chrono::steady_clock::time_point deadline,
                                        PresignCallback done) {
  if (!options_.marks) return PresignCachedAsync(std::move(path), std::move(done));
  // Another instance's mark is read without waiting, through the cache
  // (Redis, with the marks), in the same request as the URL. A save pending
  // anywhere is waited for on this loop (the marks' subscription cues the
  // wait); the URL read along with the mark then goes unused (and uncounted:
  // it is read again after). Redis not answering leaves the marks
  // unreadable, answered here as the blocking form would.
  std::vector<std::string> keys{PendingMarkKey(path), path};
  cache_->GetManyAsync(
      std::move(keys), [this, key = std::move(path), settled_here, deadline,
                        done = std::move(done)](std::vector<Result<std::string>> got) mutable {
        Result<std::string>& mark = got[0];
        if (mark) {
          if (sys::CurrentLoop() == nullptr)
            return done(Error{"a save of the path may be pending", ErrorCode::kWouldBlock});
          options_.marks->WhenSettled(
              key, deadline,
              [this, key, settled_here, done = std::move(done)](PendingMarks::State state) mutable {
                switch (state) {
                  case PendingMarks::State::kPending:
                    return done(StillPending());
                  case PendingMarks::State::kFailed:
                    return done(FailedUpload());
                  case PendingMarks::State::kUnknown:
                    if (!settled_here) {
                      metrics::MarksUnreadable();
                      if (options_.presign_requires_marks)
                        return done(Error{"pending saves cannot be read", ErrorCode::kUnavailable});
                    }
                    break;
                  case PendingMarks::State::kNone:
                    break;
                }
                PresignCachedAsync(std::move(key), std::move(done));
              });
          return;
        }
        if (mark.error().IsUnavailable()) {
          // Redis did not answer: the blocking form would only ask it again,
          // a deadline per step. The marks are unreadable, as it would find.
          if (!settled_here) {
            metrics::MarksUnreadable();
            if (options_.presign_requires_marks)
              return done(Error{"pending saves cannot be read", ErrorCode::kUnavailable});
          }
          return AnswerFromCache(*cache_, *objects_, expiration_, key, std::move(got[1]), done);
        }
        // The read refused as a whole (a key this user may not read, say) says
        // nothing of the URL: it is read on its own, the mark taken as absent.
        if (mark.error().code != ErrorCode::kNotFound)
          return PresignCachedAsync(std::move(key), std::move(done));
        AnswerFromCache(*cache_, *objects_, expiration_, key, std::move(got[1]), done);
      });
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
