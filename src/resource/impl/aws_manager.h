#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cache/manager.h"
#include "config/defaults.h"
#include "fs/file_system.h"
#include "mem/budget.h"
#include "resource/impl/s3_spool.h"
#include "resource/manager.h"
#include "s3/environment.h"
#include "sys/backoff.h"
#include "sys/mutex.h"
#include "sys/result.h"
#include "work/pool.h"

namespace qel::resource {

// The object primitives the S3 store is built on, each naming its object by
// a store path. Safe for concurrent use; the store's upload workers call
// `upload` for several paths at once, never twice at once for one path.
// Errors carry their kind: for
// `upload`, kUnavailable (and kTimeout) when a later attempt may succeed,
// anything else when it never will; for `download` and `fetch`, kNotFound for
// a missing object.
class ObjectOperations {
 public:
  // What an upload carries beyond its bytes: the save's version, kept with
  // the object, and a check run just before the request that makes the
  // object visible; when the check fails nothing is made visible and upload
  // gives its Error.
  //
  // `recorded_upload` and `record_upload` keep the id of a multipart upload
  // while it is open (beside the save's spool entry), so that one left open
  // by a crash or a failed abort is aborted before the next attempt; see
  // s3::UploadExtras. With `sweep`, the caller uploads the path alone and an
  // earlier attempt may have died (or lost S3's answer) between creating an
  // upload and recording its id: every upload open for the path is aborted
  // first.
  struct Ticket {
    std::uint64_t version = 0;  // 0: none
    std::function<Status()> before_final;
    std::function<std::string()> recorded_upload;
    std::function<Status(std::string_view upload_id)> record_upload;
    bool sweep = false;
  };
  virtual ~ObjectOperations() = default;
  // An Error saying why no object can ever be stored as these primitives
  // are set up (no region, say); such a fault is known before any request.
  virtual Status Configured() const { return Status::Ok(); }
  virtual Status upload(std::string_view path, std::string_view data, std::string_view mimeType,
                        const Ticket& ticket) = 0;
  // The version the object at `path` was stored with: 0 for an object stored
  // without one, or none at all; an Error when S3 could not tell.
  virtual Result<std::uint64_t> StoredVersion(std::string_view path) = 0;
  virtual Result<std::string> presign(std::string_view path,
                                      std::chrono::nanoseconds expiration) = 0;
  // presign for an event loop: an Error of ErrorCode::kWouldBlock when it
  // cannot sign without waiting (no credentials held yet); the default
  // presigns, for primitives that never wait to.
  virtual Result<std::string> presignWithoutWaiting(std::string_view path,
                                                    std::chrono::nanoseconds expiration) {
    return presign(path, expiration);
  }
  virtual Result<std::string> download(std::string_view path) = 0;
  // The object as a stream of its parts, or just what `read` asks for (a
  // range, nothing for a current copy; see ReadConditions); the default
  // reads it whole.
  virtual Result<StoredFile> fetch(std::string_view path, const ReadConditions& read);
  // One cheap request, answered within a few seconds, that tells whether S3
  // answers again for the bucket of `path` after uploads failed in ways that
  // may pass; the default says yes.
  virtual Status Probe(std::string_view path);
  // Why an upload failed, as a bounded word for counting its retry
  // ("unavailable", "timeout", "throttled", "5xx", ...).
  virtual std::string_view RetryReason(const Error& error) const;
};

// Pending saves seen by every instance that shares them (through Redis): a
// mark per path while a save of it is spooled somewhere, and for a short
// while after a failure. Calls never block for longer than about a second;
// a mark store that is away answers kUnknown. Safe for concurrent use.
class PendingMarks {
 public:
  enum class State { kNone, kPending, kFailed, kUnknown };
  virtual ~PendingMarks() = default;
  virtual void SetPending(std::string_view path, std::uint64_t sequence) = 0;
  // Clears this instance's mark of `sequence` (a newer one stays), leaving a
  // short-lived failure mark when `failed`.
  virtual void Clear(std::string_view path, std::uint64_t sequence, bool failed) = 0;
  // Keeps the marks (and the upload locks) of saves still spooled here alive.
  virtual void Refresh(const std::vector<std::pair<std::string, std::uint64_t>>& alive) = 0;
  virtual State Check(std::string_view path) = 0;
  // Waits until the path's mark is gone or failed, or `deadline`.
  virtual State WaitUntilSettled(std::string_view path,
                                 std::chrono::steady_clock::time_point deadline) = 0;
  // What WaitUntilSettled answers, given to `done` on the calling thread's
  // event loop, holding no thread while it waits. The default waits in the
  // call: for mark stores that never wait long.
  virtual void WhenSettled(std::string_view path, std::chrono::steady_clock::time_point deadline,
                           std::function<void(State)> done) {
    done(WaitUntilSettled(path, deadline));
  }

  // A save version above every one handed out before by any instance that
  // shares the marks, and at least `floor`; an Error when the mark store
  // cannot be asked.
  virtual Result<std::uint64_t> NextVersion(std::uint64_t floor) = 0;

  // The upload lock of a path, which one save at a time holds (this
  // instance's save `sequence`) while it uploads, so that instances upload a
  // path one after the other. It lapses unless Refresh keeps it.
  enum class Lock { kOurs, kOthers, kUnknown };
  virtual Lock TakeUploadLock(std::string_view path, std::uint64_t sequence) = 0;
  // Whether the lock is still the save's: the fence before the request that
  // makes an upload visible.
  virtual Lock CheckUploadLock(std::string_view path, std::uint64_t sequence) = 0;
  virtual void ReleaseUploadLock(std::string_view path, std::uint64_t sequence) = 0;
};

struct S3StoreOptions {
  std::string spool_dir = std::string(config::defaults::s3_spool_dir);
  std::uint64_t spool_max_bytes = config::defaults::s3_spool_max_bytes;
  // How long a save is retried while S3 fails in a way that may pass,
  // counted from its acceptance.
  std::chrono::milliseconds retry_for = config::defaults::s3_retry_for;
  // The back-offs between attempts: decorrelated jitter from retry_base
  // up to retry_cap.
  std::chrono::milliseconds retry_base{500};
  std::chrono::milliseconds retry_cap{30000};
  // The longest a presign waits for a pending save of its path.
  std::chrono::milliseconds pending_wait = config::defaults::pending_wait_timeout;
  // How long a failed save's path answers "failed upload" unless saved again.
  std::chrono::milliseconds failure_memory = std::chrono::hours(1);
  // Uploads in flight at once, each a task on `pool`.
  int upload_concurrency = static_cast<int>(config::defaults::s3_upload_concurrency);
  // Where uploads (and the probes while S3 fails) run; null: work::Pool::Io().
  // It must outlive the store.
  work::Pool* pool = nullptr;
  // What the reads of objects hold ahead of their clients, and the bytes of
  // the queued saves kept in memory, come from it.
  std::shared_ptr<mem::Budget> memory;
  std::shared_ptr<PendingMarks> marks;  // null: pending saves are known locally only
  // The only buckets read, presigned or written; empty: any bucket.
  std::vector<std::string> buckets;
  // While the marks cannot be read, a presign of a path not known here to
  // be settled answers kUnavailable instead of a URL.
  bool presign_requires_marks = config::defaults::presign_requires_marks;
  // How often a spool out of room is logged (with the count refused since).
  std::chrono::milliseconds no_room_log_period = std::chrono::minutes(1);
  // What the spool's folder changes go through; null: the real file system.
  std::shared_ptr<fs::FileSystem> fs;
};

// The S3 store. Upload writes the save to the spool (synced) and returns;
// up to `upload_concurrency` tasks on the I/O pool store the spooled saves
// (one thread of the store's own hands them out), several paths
// at once, the saves of one path strictly one at a time in the order they
// were accepted (the newest is stored last). A failure that may pass is
// retried with capped exponential back-off and jitter for up to `retry_for`;
// while a save waits out its back-off it holds back only the later saves of
// its own path, and no task or thread. An entry is removed only once S3 confirmed it. A save that
// fails for good is logged (one line: path and S3's reason), its entry moved to failed/, and its
// path answers "failed upload" (kNotFound) until saved again, at most `failure_memory`.
//
// While a save of a path is spooled, Presign of that path waits for its
// outcome, at most `pending_wait` (then kUnavailable). A waiter waits for the
// newest save of its path pending when it looked (and the older ones), and
// learns its outcome: never that of a later save, nor of one refused before
// it was spooled. Presigned URLs are kept in the URL cache for `expiration`.
// Download and Fetch read S3 directly: kNotFound for a missing object,
// kUnavailable for any other failure.
//
// A path whose bucket cannot be an S3 bucket, or is not among `buckets` when
// those are given, is refused before the cache, the marks or S3 are asked:
// kNotFound for reads and presigns, kRefusedPath for saves. So is a save of
// a path naming no object key ("photos", "photos/"). When the primitives say
// no object can ever be stored (no region), every save is kNotConfigured and
// nothing is spooled.
//
// A save waits for spool room at most `pending_wait` (holding no thread
// through UploadAsync); then, and when the
// spool's disk is out of room, it is kNoRoom (logged once per
// `no_room_log_period`, with the count refused since the last such line).
//
// While the marks cannot be read, a presign of a path this instance does not
// know to be settled is counted and answered as without marks, or, with
// `presign_requires_marks`, kUnavailable.
//
// Failures are remembered across restarts: the entries of failed/ younger
// than `failure_memory` answer "failed upload" again after a start, until S3
// shows a newer save of the path (asked once, at the first presign) or the
// path is saved again.
//
// Saves found in the spool at start are queued before the store is handed
// out, so their paths are pending before anything listens. The first
// kWindow queued saves keep their bytes in memory while the memory budget
// (when set) has room for them; later ones are read back
// from the spool when their turn comes, so memory does not grow with the spool.
//
// Drain() is the orderly stop: the worker goes on until the spool is empty or
// the deadline; what is left stays in the spool for the next start, and its
// waiters are told kUnavailable.
//
// Its locks (the pending table's, the work's, the removals', the versions'
// and the no-room log's) never nest: each is held only for the bookkeeping
// it guards, and let go before another is taken, before the spool, the
// marks or S3 are called, and before memory is given back to the budget
// (whose waiters run on the thread that gives it); of other locks, only the
// pool's (to post a task) and the budget's (to reserve) are taken under the
// work lock. Every function that takes one is EXCLUDES all of them, so that
// calling it with any held fails the lock-analysis build.
#define QEL_ANY_S3_STORE_LOCK \
  uploadSync_, work_mutex_, removals_mutex_, version_mutex_, no_room_mutex_
class awsManager final : public Manager {
 public:
  static constexpr size_t kWindow = 20;

  // Opens the spool and queues what it holds; a spool that cannot be used is an Error.
  static Result<std::shared_ptr<awsManager>> Open(std::shared_ptr<cache::Manager> cache,
                                                  std::chrono::nanoseconds expiration,
                                                  std::unique_ptr<ObjectOperations> objects,
                                                  S3StoreOptions options);
  ~awsManager() override;  // stops the uploads; what is spooled stays

  Result<std::string> Download(const Context& ctx, std::string_view path) override;
  Result<StoredFile> Fetch(const Context& ctx, std::string_view path) override;
  Result<std::string> Presign(const Context& ctx, std::string_view path) override
      EXCLUDES(QEL_ANY_S3_STORE_LOCK);
  bool PresignWithoutWaiting(std::string_view path, PresignCallback done) override
      EXCLUDES(QEL_ANY_S3_STORE_LOCK);
  UploadOutcome Upload(UploadRequest request) override EXCLUDES(QEL_ANY_S3_STORE_LOCK);
  // Waits for spool room holding no thread: `done` is called on the thread
  // that made room, or on the spool's timer thread at `pending_wait`.
  void UploadAsync(UploadRequest request, UploadDone done) override EXCLUDES(QEL_ANY_S3_STORE_LOCK);
  size_t Drain(std::chrono::steady_clock::time_point deadline) override
      EXCLUDES(QEL_ANY_S3_STORE_LOCK);

  // Saves accepted and not yet stored or failed.
  size_t pending() const EXCLUDES(QEL_ANY_S3_STORE_LOCK);

 private:
  // kRefused: the save was never accepted, so S3 holds what it held.
  enum class Outcome { kStored, kFailed, kRefused, kLeftInSpool };
  // Saves are numbered in the pending table as they arrive, before the spool
  // gives them a sequence (a save may wait there for room while its path is
  // already pending).
  struct Waiter {
    // The newest save of the path when the waiter came: it waits for that
    // one and the older ones still pending, never for a later save.
    std::uint64_t save = 0;
    // What S3 holds as far as the path's reports tell: the outcome of its
    // last save stored or failed (a refused one changes nothing).
    std::optional<Outcome> outcome;
    // One of them learns the outcome: `notify` (a presign waiting on a
    // loop; called under uploadSync_, it only posts) when set, else `slot`.
    std::promise<Outcome> slot;
    std::function<void(Outcome)> notify;
    std::uint64_t id = 0;  // for a `notify` waiter to leave at its deadline
  };
  struct PendingPath {
    std::set<std::uint64_t> saves;  // the numbers of its saves not yet reported
    std::optional<Outcome> last;    // of the last one stored or failed
    std::list<Waiter> waiters;
    // The highest version stored from here while saves of the path were
    // pending: saves accepted at once may hold versions out of their
    // acceptance order, and the lower one must not follow the higher.
    std::uint64_t stored_version = 0;
  };
  struct Job {
    SpoolEntry entry;
    std::shared_ptr<const std::string> buffer;  // null: read it back from the spool
    std::uint64_t save = 0;                     // its number in the pending table
    int attempt = 0;                            // attempts that failed in a way that may pass
    std::optional<sys::Backoff> backoff{};      // from the first such failure
    bool announced = false;                     // the first such failure was logged
    bool recovered = false;                     // found in the spool at start (or put back into it)
    std::chrono::steady_clock::time_point not_before{};  // the end of its back-off
    // Its last attempt failed in a way that may pass: a probe that S3
    // answers ends its back-off.
    bool waits_for_s3 = false;
    mem::Budget::Grant buffer_held = {};  // the memory budget's bytes of `buffer`
  };
  using Jobs = std::map<std::uint64_t, Job>;
  enum class Attempt { kDone, kRetryLater };
  // A version for a save being accepted now: from the marks when they can
  // give one (ordered across instances), else from this instance's clock;
  // always above every version this instance has handed out or recovered.
  std::uint64_t NextVersion() EXCLUDES(QEL_ANY_S3_STORE_LOCK);

  awsManager(std::shared_ptr<cache::Manager> cache, std::chrono::nanoseconds expiration,
             std::unique_ptr<ObjectOperations> objects, S3StoreOptions options,
             std::unique_ptr<Spool> spool);

  // Whether `path` names an object this store may touch: its bucket (the
  // first element) could be an S3 bucket at all and, with an allowlist, is
  // on it. Nothing else is looked up, cached or marked for other paths.
  bool InReach(std::string_view path) const;
  // Makes `path` pending; gives the save's number in the pending table.
  std::uint64_t addToCurrentlyUploading(const std::string& path) EXCLUDES(QEL_ANY_S3_STORE_LOCK);
  // Whether the path's newest save failed (and is remembered).
  bool FailedRecently(std::string_view path) REQUIRES(uploadSync_);
  // Remembers a failure of `path` at `when`.
  void RememberFailure(std::string_view path, std::chrono::steady_clock::time_point when)
      REQUIRES(uploadSync_);
  // Rebuilds the failures of an earlier run from failed/.
  void RecallFailures() EXCLUDES(QEL_ANY_S3_STORE_LOCK);
  // For a failure recalled from failed/ whose path has not been presigned
  // since: whether S3 holds no newer save of the path (else it is
  // forgotten). True for every other remembered failure.
  bool ConfirmFailure(std::string_view path) EXCLUDES(QEL_ANY_S3_STORE_LOCK);
  // `settled_here`: the path had a save pending here, whose outcome the
  // wait learnt.
  Result<std::string> waitForUploadComplete(std::string_view path, bool& settled_here)
      EXCLUDES(QEL_ANY_S3_STORE_LOCK);
  // Logs a save refused for want of spool room, at most once a minute.
  // The rest of a save once the spool answered its reservation: written and
  // queued, or refused.
  UploadOutcome Spooled(UploadRequest request, Result<SpoolEntry> entry, std::uint64_t save,
                        std::uint64_t version) EXCLUDES(QEL_ANY_S3_STORE_LOCK);
  void NoteNoRoom(std::string_view path, const Error& error) EXCLUDES(QEL_ANY_S3_STORE_LOCK);
  // Reports save number `save` of `path`: its waiters learn the outcome once
  // every save they wait for is reported. When no save of the path is left,
  // a failure of the last one stored or failed answers later presigns.
  void notifyOnUploadComplete(std::string_view path, std::uint64_t save, Outcome outcome)
      EXCLUDES(QEL_ANY_S3_STORE_LOCK);
  void LeaveAllPending() EXCLUDES(QEL_ANY_S3_STORE_LOCK);
  // The highest version of `path` stored from here while it is pending, and
  // its update once a save is stored.
  std::uint64_t StoredHere(std::string_view path) EXCLUDES(QEL_ANY_S3_STORE_LOCK);
  void NoteStored(std::string_view path, std::uint64_t version) EXCLUDES(QEL_ANY_S3_STORE_LOCK);
  void FinishedOne() EXCLUDES(QEL_ANY_S3_STORE_LOCK);
  // Publishes the backlog and the acceptance time of its oldest save.
  void NoteBacklog() REQUIRES(work_mutex_);
  // Hands the jobs that may start to tasks on the pool, at most
  // upload_concurrency at once, and the probe while saves wait for S3.
  void uploadRunner() EXCLUDES(QEL_ANY_S3_STORE_LOCK);
  // A task: one attempt to store `job`, then its bookkeeping.
  void RunJob(Job& job) EXCLUDES(QEL_ANY_S3_STORE_LOCK);
  void refresher() EXCLUDES(QEL_ANY_S3_STORE_LOCK);
  // The oldest spooled save that may start now: none older of its path is
  // being written, uploaded or waiting out a back-off. jobs_.end() when none
  // can; `wake` is then the end of the first back-off that holds one back.
  Jobs::iterator NextJob(std::chrono::steady_clock::time_point now,
                         std::chrono::steady_clock::time_point& wake) REQUIRES(work_mutex_);
  // While saves wait out a back-off because S3 failed, a task asks S3
  // (objects_->Probe) at most once a second whether it answers; when a
  // probe is answered after one that was not, those back-offs end at once.
  // True when a probe was started; else `wake` may move to the next probe.
  bool ProbeIfDue(std::chrono::steady_clock::time_point& wake) REQUIRES(work_mutex_);
  // One attempt to store a job: done (stored, or failed for good and
  // reported), or to be tried again after its back-off.
  Attempt store(Job& job) EXCLUDES(QEL_ANY_S3_STORE_LOCK);
  Result<std::string> PresignNow(std::string_view path);
  // The rest of PresignWithoutWaiting once this instance has no save of
  // the path pending: other instances' marks, then the URL. `settled_here`:
  // a save of the path pending here was stored while the presign waited.
  void PresignAfterLocalSaves(std::string path, bool settled_here,
                              std::chrono::steady_clock::time_point deadline, PresignCallback done)
      EXCLUDES(QEL_ANY_S3_STORE_LOCK);
  // Waits on the calling thread's loop (holding no thread) for the saves of
  // `path` pending here, at most until `deadline`, then goes on as Presign.
  // False when the path has none pending (any longer).
  bool WaitForLocalSavesOnLoop(const std::string& path,
                               std::chrono::steady_clock::time_point deadline,
                               PresignCallback& done) EXCLUDES(QEL_ANY_S3_STORE_LOCK);
  // Ends a presign once this instance's saves of `path` were waited for.
  void PresignAfterOutcome(std::string path, Outcome outcome,
                           std::chrono::steady_clock::time_point deadline, PresignCallback done)
      EXCLUDES(QEL_ANY_S3_STORE_LOCK);
  // The cached URL of `path`, or a fresh one then cached, through the
  // cache's asynchronous calls.
  void PresignCachedAsync(std::string path, PresignCallback done);

  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
  };

  std::shared_ptr<cache::Manager> cache_;
  const std::chrono::nanoseconds expiration_;
  std::unique_ptr<ObjectOperations> objects_;
  const S3StoreOptions options_;
  std::unique_ptr<Spool> spool_;

  // The pending table and remembered failures.
  sys::Mutex uploadSync_;
  std::unordered_map<std::string, PendingPath, PathHash, std::equal_to<>> currentlyUploading_
      GUARDED_BY(uploadSync_);
  std::uint64_t next_save_ GUARDED_BY(uploadSync_) = 1;
  std::uint64_t next_waiter_ GUARDED_BY(uploadSync_) = 1;  // ids of the waiters on loops
  std::unordered_map<std::string, std::chrono::steady_clock::time_point, PathHash, std::equal_to<>>
      failures_ GUARDED_BY(uploadSync_);
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> failure_order_
      GUARDED_BY(uploadSync_);
  // Failures recalled from failed/ and not yet checked against S3, by the
  // version of the failed save.
  std::unordered_map<std::string, std::uint64_t, PathHash, std::equal_to<>> recalled_failures_
      GUARDED_BY(uploadSync_);
  // Why no save can ever be stored as the primitives are set up; empty:
  // none. Set by Open before the store is handed out.
  std::string not_configured_;

  sys::Mutex no_room_mutex_;
  std::optional<std::chrono::steady_clock::time_point> no_room_logged_ GUARDED_BY(no_room_mutex_);
  std::uint64_t no_room_unlogged_ GUARDED_BY(no_room_mutex_) = 0;  // refused since that line

  // The work: spooled jobs by sequence, and the saves still being written
  // (sequence and path: no later save of that path starts before it, so the
  // saves of a path are stored in sequence order).
  mutable sys::Mutex work_mutex_;
  sys::CondVar work_changed_;
  Jobs jobs_ GUARDED_BY(work_mutex_);
  std::map<std::uint64_t, std::string> writing_ GUARDED_BY(work_mutex_);
  size_t in_memory_ GUARDED_BY(work_mutex_) = 0;  // jobs holding their buffer
  size_t unfinished_ GUARDED_BY(work_mutex_) = 0;
  // The workers start nothing after their current attempt.
  bool stopping_ GUARDED_BY(work_mutex_) = false;
  bool destroying_ GUARDED_BY(work_mutex_) = false;  // the workers end
  bool stopped_ GUARDED_BY(work_mutex_) = false;     // Drain gave up: later saves fail at once
  // Jobs being stored, by sequence, and their paths.
  std::map<std::uint64_t, const SpoolEntry*> in_progress_ GUARDED_BY(work_mutex_);
  std::unordered_set<std::string, PathHash, std::equal_to<>> busy_paths_ GUARDED_BY(work_mutex_);
  std::chrono::steady_clock::time_point next_probe_ GUARDED_BY(work_mutex_){};
  bool probing_ GUARDED_BY(work_mutex_) = false;
  // Tasks posted (jobs and the probe) and not yet ended.
  int running_ GUARDED_BY(work_mutex_) = 0;
  bool s3_away_ GUARDED_BY(work_mutex_) = false;  // the last probe was not answered

  // Paths whose stored entry's removal is not yet durable.
  sys::Mutex removals_mutex_;
  std::unordered_set<std::string> unsynced_removals_ GUARDED_BY(removals_mutex_);

  sys::Mutex version_mutex_;
  std::uint64_t last_version_ GUARDED_BY(version_mutex_) = 0;

  work::Pool& pool_;
  std::thread runner_;
  std::thread refresher_;
};
#undef QEL_ANY_S3_STORE_LOCK

// The S3 primitives over the S3 client, configured once from `env` (region
// unless `region_name` gives it, endpoint, credential sources). Set-up faults
// are an Error.
// Reads ahead within `memory` when it is given.
Result<std::unique_ptr<ObjectOperations>> NewS3Objects(
    const s3::Environment& env, const std::string& region_name,
    std::shared_ptr<mem::Budget> memory = nullptr);

// Builds the S3 store of `options` over NewS3Objects(env, region_name); a
// set-up fault is an Error.
Result<std::shared_ptr<Manager>> newS3Bucket(std::shared_ptr<cache::Manager> cacheManager,
                                             std::chrono::nanoseconds expiration,
                                             S3StoreOptions options, const s3::Environment& env,
                                             const std::string& region_name);

}  // namespace qel::resource
