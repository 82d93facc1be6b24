#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cache/manager.h"
#include "resource/impl/s3_spool.h"
#include "resource/manager.h"
#include "s3/environment.h"
#include "sys/result.h"

namespace qel::resource {

// The object primitives the S3 store is built on, each naming its object by
// a store path. Safe for concurrent use, except that `upload` is only ever
// called by the store's one upload worker. Errors carry their kind: for
// `upload`, kUnavailable (and kTimeout) when a later attempt may succeed,
// anything else when it never will; for `download` and `fetch`, kNotFound for
// a missing object.
class ObjectOperations {
 public:
  virtual ~ObjectOperations() = default;
  virtual Status upload(std::string_view path, std::string_view data,
                        std::string_view mimeType) = 0;
  virtual Result<std::string> presign(std::string_view path,
                                      std::chrono::nanoseconds expiration) = 0;
  virtual Result<std::string> download(std::string_view path) = 0;
  // The object as a stream of its parts, or just what `read` asks for (a
  // range, nothing for a current copy; see ReadConditions); the default
  // reads it whole.
  virtual Result<StoredFile> fetch(std::string_view path, const ReadConditions& read);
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
  // Keeps the marks of saves still spooled here alive.
  virtual void Refresh(const std::vector<std::pair<std::string, std::uint64_t>>& alive) = 0;
  virtual State Check(std::string_view path) = 0;
  // Waits until the path's mark is gone or failed, or `deadline`.
  virtual State WaitUntilSettled(std::string_view path,
                                 std::chrono::steady_clock::time_point deadline) = 0;
};

struct S3StoreOptions {
  std::string spool_dir = "s3-spool";
  std::uint64_t spool_max_bytes = std::uint64_t{10} << 30;
  // How long a save is retried while S3 fails in a way that may pass,
  // counted from its acceptance.
  std::chrono::milliseconds retry_for = std::chrono::hours(24);
  std::chrono::milliseconds retry_base{500};   // first back-off, doubling
  std::chrono::milliseconds retry_cap{30000};  // longest back-off
  // The longest a presign waits for a pending save of its path.
  std::chrono::milliseconds pending_wait{30000};
  // How long a failed save's path answers "failed upload" unless saved again.
  std::chrono::milliseconds failure_memory = std::chrono::hours(1);
  std::shared_ptr<PendingMarks> marks;  // null: pending saves are known locally only
  // The only buckets read, presigned or written; empty: any bucket.
  std::vector<std::string> buckets;
};

// The S3 store. Upload writes the save to the spool (synced) and returns; one
// worker thread stores the spooled saves strictly one at a time, in the order
// they were accepted, retrying failures that may pass with capped exponential
// back-off and jitter for up to `retry_for`; an entry is removed only once S3
// confirmed it. A save that fails for good is logged (one line: path and S3's
// reason), its entry moved to failed/, and its path answers "failed upload"
// (kNotFound) until saved again, at most `failure_memory`.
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
// kNotFound for reads and presigns, kRefusedPath for saves.
//
// Saves found in the spool at start are queued before the store is handed
// out, so their paths are pending before anything listens. The first
// kWindow queued saves keep their bytes in memory; later ones are read back
// from the spool when their turn comes, so memory does not grow with the spool.
//
// Drain() is the orderly stop: the worker goes on until the spool is empty or
// the deadline; what is left stays in the spool for the next start, and its
// waiters are told kUnavailable.
class awsManager final : public Manager {
 public:
  static constexpr size_t kWindow = 20;

  // Opens the spool and queues what it holds; a spool that cannot be used is an Error.
  static Result<std::shared_ptr<awsManager>> Open(std::shared_ptr<cache::Manager> cache,
                                                  std::chrono::nanoseconds expiration,
                                                  std::unique_ptr<ObjectOperations> objects,
                                                  S3StoreOptions options);
  ~awsManager() override;  // stops the worker; what is spooled stays

  Result<std::string> Download(const Context& ctx, std::string_view path) override;
  Result<StoredFile> Fetch(const Context& ctx, std::string_view path) override;
  Result<std::string> Presign(const Context& ctx, std::string_view path) override;
  bool PresignWithoutWaiting(std::string_view path, PresignCallback done) override;
  UploadOutcome Upload(UploadRequest request) override;
  size_t Drain(std::chrono::steady_clock::time_point deadline) override;

  // Saves accepted and not yet stored or failed.
  size_t pending() const;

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
    std::promise<Outcome> slot;
  };
  struct PendingPath {
    std::set<std::uint64_t> saves;  // the numbers of its saves not yet reported
    std::optional<Outcome> last;    // of the last one stored or failed
    std::list<Waiter> waiters;
  };
  struct Job {
    SpoolEntry entry;
    std::shared_ptr<const std::string> buffer;  // null: read it back from the spool
    std::uint64_t save = 0;                     // its number in the pending table
  };

  awsManager(std::shared_ptr<cache::Manager> cache, std::chrono::nanoseconds expiration,
             std::unique_ptr<ObjectOperations> objects, S3StoreOptions options,
             std::unique_ptr<Spool> spool);

  // Whether `path` names an object this store may touch: its bucket (the
  // first element) could be an S3 bucket at all and, with an allowlist, is
  // on it. Nothing else is looked up, cached or marked for other paths.
  bool InReach(std::string_view path) const;
  // Makes `path` pending; gives the save's number in the pending table.
  std::uint64_t addToCurrentlyUploading(const std::string& path);
  // Whether the path's newest save failed (and is remembered).
  bool FailedRecently(std::string_view path);
  Result<std::string> waitForUploadComplete(std::string_view path);
  // Reports save number `save` of `path`: its waiters learn the outcome once
  // every save they wait for is reported. When no save of the path is left,
  // a failure of the last one stored or failed answers later presigns.
  void notifyOnUploadComplete(std::string_view path, std::uint64_t save, Outcome outcome);
  void LeaveAllPending();
  void FinishedOne();
  void uploadRunner();
  void refresher();
  // Stores one job, retrying while that may help; false when stopped first
  // (the entry then stays in the spool).
  bool store(Job& job);
  Result<std::string> PresignNow(std::string_view path);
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
  std::mutex uploadSync_;
  std::unordered_map<std::string, PendingPath, PathHash, std::equal_to<>> currentlyUploading_;
  std::uint64_t next_save_ = 1;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point, PathHash, std::equal_to<>>
      failures_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> failure_order_;

  // The work: spooled jobs by sequence, and sequences still being written
  // (the worker never passes one of those, so saves are stored in sequence order).
  mutable std::mutex work_mutex_;
  std::condition_variable work_changed_;
  std::map<std::uint64_t, Job> jobs_;
  std::set<std::uint64_t> writing_;
  size_t in_memory_ = 0;  // jobs holding their buffer
  size_t unfinished_ = 0;
  bool stopping_ = false;  // the worker ends after its current attempt
  bool stopped_ = false;   // Drain gave up: later saves fail at once
  std::optional<std::pair<std::string, std::uint64_t>> in_progress_;  // the job being stored
  std::unordered_set<std::string> unsynced_removals_;                 // worker only

  std::thread worker_;
  std::thread refresher_;
};

// The S3 primitives over the S3 client, configured once from `env` (region
// unless `region_name` gives it, endpoint, credential sources). Set-up faults
// are an Error.
Result<std::unique_ptr<ObjectOperations>> NewS3Objects(const s3::Environment& env,
                                                       const std::string& region_name);

// Builds the S3 store of `options` over NewS3Objects(env, region_name); a
// set-up fault is an Error.
Result<std::shared_ptr<Manager>> newS3Bucket(std::shared_ptr<cache::Manager> cacheManager,
                                             std::chrono::nanoseconds expiration,
                                             S3StoreOptions options, const s3::Environment& env,
                                             const std::string& region_name);

}  // namespace qel::resource
