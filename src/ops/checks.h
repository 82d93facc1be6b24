#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "s3/client.h"
#include "sys/mutex.h"
#include "sys/result.h"

namespace qel::ops {

// Makes the upload root when it is missing (with its parents, as a save
// would), then checks that it is a directory this process may create files
// in. The Error says which of these failed and why.
Status PrepareUploadRoot(const std::string& path);

// Checks, without creating anything, that `path` is a writable directory.
Status CheckUploadRoot(const std::string& path);

// What `qel check` says of the upload root: serving creates a missing one,
// so that is no problem as long as it can be made (the nearest directory
// above it that exists takes new files). A note for the operator, or the
// Error that serving would stop at.
Result<std::string> CheckUploadRootCanBeMade(const std::string& path);

// Sends a signed HEAD for `bucket`: OK on 200, else an Error naming the
// bucket and S3's status.
Status HeadBucket(const s3::ClientConfig& s3, const std::string& bucket);

// Connects to Redis as the cache would (address, user name, password), sends
// PING within `deadline` and expects PONG.
Status PingRedis(const config::Config& config,
                 std::chrono::milliseconds deadline = std::chrono::milliseconds(1000));

// What the S3 store says of itself (wall-clock milliseconds, 0 for none).
struct S3State {
  int last_upload = 0;                 // the newest upload: 0 none yet, 1 stored, -1 failed
  std::int64_t retrying_since_ms = 0;  // uploads failing in ways that may pass, since
  std::int64_t backlog = 0;            // saves accepted, not yet stored or failed
  std::int64_t oldest_pending_ms = 0;  // acceptance of the oldest of them
  std::int64_t spool_waiting = 0;      // saves waiting for room in a full spool
  bool spool_disk_failing = false;     // the spool's last write failed
};

// The readiness of the store and the cache, for /readyz and `qel check`.
// Each Problems() call re-checks, except that S3 and Redis answers are kept
// for `reuse` so that frequent probes do not become load on them. Safe for
// concurrent use.
class Readiness {
 public:
  // `s3` is null when the store is the local folder.
  Readiness(config::Config config, std::shared_ptr<const s3::ClientConfig> s3,
            std::chrono::seconds reuse = std::chrono::seconds(5));

  // One line per thing not usable now; empty when ready. `last_upload` is
  // the newest S3 upload's outcome (0 none yet, 1 stored, -1 failed). S3 is
  // usable when its credentials resolve and the last upload succeeded, or
  // else every bucket of S3_CHECK_BUCKETS answers a HEAD (none named: only
  // a failed last upload counts against it).
  std::vector<std::string> Problems(int last_upload);
  // The same, with the S3 store's own state: not ready either while the
  // spool cannot take a save (full, or its disk failing) or once uploads
  // have failed for longer than S3_UNREADY_AFTER.
  std::vector<std::string> Problems(const S3State& state, std::int64_t now_ms);
  bool uses_s3() const { return s3_ != nullptr; }

 private:
  std::vector<std::string> CheckRemote(int last_upload);

  const config::Config config_;
  const std::shared_ptr<const s3::ClientConfig> s3_;
  const std::chrono::seconds reuse_;
  // Held while S3 and Redis are asked, so that probes at once ask them once.
  sys::Mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> checked_at_ GUARDED_BY(mutex_);
  int checked_upload_ GUARDED_BY(mutex_) = 0;
  std::vector<std::string> remote_problems_ GUARDED_BY(mutex_);
};

// `qel check`: settings are already loaded; checks the upload root (local
// store), S3 credentials and each bucket of S3_CHECK_BUCKETS, Redis. Writes
// one line per problem to `problems` and what was checked to `notes`; true
// when there was no problem.
bool RunChecks(const config::Config& config, std::vector<std::string>& problems,
               std::vector<std::string>& notes);

// `qel health ADDR`: true when GET /readyz at ADDR ("HOST:PORT" or
// "[V6]:PORT") answers 200 within `timeout`. `status` gets the answer's
// status code, or 0 when none came.
bool ProbeReady(const std::string& host_port, int& status,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

// `qel --version`: the version, build type and the libraries' versions.
std::string VersionText();

}  // namespace qel::ops
