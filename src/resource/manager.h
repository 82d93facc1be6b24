#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cache/manager.h"
#include "config/config.h"
#include "sys/body_stream.h"
#include "sys/byte_range.h"
#include "sys/result.h"
#include "sys/unique_fd.h"

namespace qel::mem {
class Budget;
}  // namespace qel::mem

namespace qel::resource {

// What a reader of a file asks beyond all of it: one byte range, and the
// validators of the copy it already holds. A store may act on them itself
// (fetch only that range, or no byte when the copy is current) and says in
// the StoredFile what it did; a store that ignores them gives the whole file.
// Either way the caller decides the answer, and asks again for exactly what
// it needs when the store gave something else.
struct ReadConditions {
  std::optional<RangeSpec> range;
  std::string if_none_match;      // as the reader sent it; empty: none
  std::string if_modified_since;  // an IMF-fixdate; empty: none
};

// What a store needs to know about the request it serves. Stores never cut an
// operation short for it: it carries no deadline and is never cancelled.
struct Context {
  ReadConditions read;  // for Fetch
};

// A file on its way into a store. Copies share one buffer, which lives as long
// as its last holder.
struct UploadRequest {
  std::shared_ptr<const std::string> Buffer;
  std::string Path;      // the store path, exactly as the caller gave it
  std::string MimeType;  // the resolved content type
};

// A stored file on its way out: its bytes, for large local files the open
// file itself, so it can be sent without being read into memory first, or a
// stream of pieces.
struct StoredFile {
  std::string bytes;
  UniqueFd file;
  std::uint64_t file_size = 0;
  std::unique_ptr<BodyStream> stream;  // when set, the body instead of the above

  // What tells versions apart, for conditional and ranged GETs: a local
  // file's modification time (with its size), or the object store's entity
  // tag and time. Zero or empty when unknown.
  std::int64_t modified_ns = 0;
  std::string etag;           // the store's own, quoted
  std::string last_modified;  // the store's own HTTP date, when it keeps one

  // Set by a store that acted on the ReadConditions: the body holds the
  // file's bytes from `offset` on, of `total_size` in all (no byte at all for
  // a range past the end). With `not_modified` there is no body and no size:
  // the reader's copy is current.
  std::optional<std::uint64_t> total_size;
  std::uint64_t offset = 0;
  bool not_modified = false;
};

enum class UploadOutcome {
  kAccepted,       // stored (or, for a queueing store, queued)
  kRefusedPath,    // the path is not one the store can keep a file under
  kFailed,         // the store could not keep the file
  kNoRoom,         // the store is out of room for now; the same save may succeed later
  kNotConfigured,  // the store is set up so that no file can ever be kept
};

// A file written out as its bytes arrive, before its path is known, and then
// stored under a path in one step, as Upload would store it. Until Commit it
// is nowhere to be seen; destroyed uncommitted, it is gone.
class UploadStream {
 public:
  virtual ~UploadStream() = default;
  // Appends bytes; an IOError once writing has failed (later calls fail
  // too, with the same reason).
  virtual Status Append(std::string_view bytes) = 0;
  // Drops everything appended so far; an IOError once writing has failed.
  virtual Status Restart() = 0;
  // Everything appended so far, to read: valid until the next Append,
  // Restart or Commit, or the stream's end.
  virtual Result<std::string_view> View() = 0;
  // Stores what was appended under `path`, durably, replacing any file
  // there whole. A stream that failed to write is kFailed.
  virtual UploadOutcome Commit(std::string_view path) = 0;
};

// The store: files kept under caller-chosen store paths. Safe for concurrent
// use from many request threads.
class Manager {
 public:
  virtual ~Manager() = default;

  // The whole content stored under `path`, or an Error.
  virtual Result<std::string> Download(const Context& ctx, std::string_view path) = 0;

  // A URL by which the file under `path` can be fetched, or an Error.
  virtual Result<std::string> Presign(const Context& ctx, std::string_view path) = 0;

  // The file under `path` for sending. The default reads it with Download.
  virtual Result<StoredFile> Fetch(const Context& ctx, std::string_view path);

  // Event-loop forms: a request arrives on an event loop thread, which must
  // never block; these let a store answer there when it can, so that the
  // request costs no thread switch. When they decline, the caller runs the
  // blocking form (Presign, Fetch) on a worker thread instead.

  using PresignCallback = std::function<void(Result<std::string>)>;
  // Presigns without blocking: false when the answer would have to wait (a
  // save of the path still pending, a peer to ask synchronously); else true,
  // and `done` is called exactly once, before this returns or later on the
  // calling thread's event loop. An Error of ErrorCode::kWouldBlock there
  // means the answer needs the blocking Presign after all (it learnt so
  // only from a peer, or has no credentials at hand to sign with). The default declines.
  virtual bool PresignWithoutWaiting(std::string_view /*path*/, PresignCallback /*done*/) {
    return false;
  }

  // The file under `path` when it is at hand without blocking (held in
  // memory and shown current), else nullopt. The default has nothing at hand.
  virtual std::optional<StoredFile> FetchWithoutBlocking(std::string_view /*path*/) {
    return std::nullopt;
  }

  // Stores the request's bytes under its path.
  virtual UploadOutcome Upload(UploadRequest request) = 0;

  // Upload's outcome for a caller that holds no thread while the store waits
  // (for room in its queue): `done` is called exactly once, from any thread,
  // before this returns or later. The default is Upload on the calling thread.
  using UploadDone = std::function<void(UploadOutcome)>;
  virtual void UploadAsync(UploadRequest request, UploadDone done) {
    done(Upload(std::move(request)));
  }

  // A stream for a file whose bytes are still arriving, or null when this
  // store takes files whole through Upload (the default).
  virtual std::unique_ptr<UploadStream> BeginUpload() { return nullptr; }
  // Whether BeginUpload gives streams, known without making one: a save to a
  // store without them holds its whole content in memory until stored.
  virtual bool TakesUploadStreams() const { return false; }

  // Finishes the saves accepted so far, until `deadline` at the latest, for an
  // orderly stop; gives how many were left undone. Stores that save before
  // Upload returns have nothing to finish.
  virtual size_t Drain(std::chrono::steady_clock::time_point /*deadline*/) { return 0; }
};

// Builds the store that the settings select: the S3 store when PROFILE
// contains "s3" (whose set-up can fail: an Error, and the service must not
// start), sharing its pending saves through Redis when PROFILE also contains
// "redis"; else the local folder store at UPLOAD_PATH. The S3 store's reads
// hold what they fetch ahead within `memory` when it is given.
Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<cache::Manager> cacheManager,
                                            std::chrono::nanoseconds expiration,
                                            const config::Config& config,
                                            std::shared_ptr<mem::Budget> memory = nullptr);

}  // namespace qel::resource
