#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mem/budget.h"
#include "s3/client.h"
#include "sys/body_stream.h"
#include "sys/result.h"
#include "work/pool.h"

namespace qel::s3 {

inline constexpr std::uint64_t kDefaultPartSize = 5242880;

struct TransferOptions {
  std::uint64_t part_size = kDefaultPartSize;
  int concurrency = 5;  // parts in flight per upload; ranges held ahead per download
  int max_parts = 10000;
  int range_body_retries = 3;  // more attempts of a range whose body broke off

  // Reads only. The ranges after the first (0: part_size) and the first
  // one (0: the same), which a reader that never comes back holds alone.
  std::uint64_t read_size = 0;
  std::uint64_t first_read_size = 0;
  // A read's ranges are of first_read_size until this many bytes of it are
  // asked for (0: the first range alone).
  std::uint64_t first_reads_bytes = 0;
  // Off, a stream fetches `concurrency` ranges ahead from the start. On, it
  // fetches nothing ahead until its reader has had to wait for a range, and
  // one more range ahead each time that happens, up to `concurrency`: a
  // reader slower than S3 never waits, and pins only the range it is given.
  bool read_ahead_on_demand = false;
  // When set, every range fetched ahead holds its bytes from this budget
  // until the reader takes it; a range the budget refuses is not fetched
  // ahead (the read-ahead shrinks to what is held), and the range the reader
  // waits for is fetched whatever the budget says, so a read never fails
  // for want of room.
  std::shared_ptr<mem::Budget> memory;
};

// What the read-ahead of a downloader's streams holds: bytes of ranges
// fetched, or being fetched, ahead of their readers, now and the most any
// one stream has held. Thread-safe.
struct ReadAheadCounters {
  std::atomic<std::uint64_t> held{0};
  std::atomic<std::uint64_t> most_held_by_one_stream{0};
};

// What an upload carries beyond its bytes: user metadata for the object, and
// a check run just before the request that makes the object visible (the
// PutObject, or the completion of a multipart upload). When the check fails
// nothing is made visible (a multipart upload is aborted) and Upload gives
// the check's Error.
//
// `recorded_upload` and `record_upload` keep the id of a multipart upload
// while it is open in S3 (somewhere that outlives the process): the id is
// recorded before the first part is sent and forgotten (recorded as "") once
// the upload is completed or aborted. An id found recorded at the start (a
// crash, or an abort that failed) is aborted before anything else is sent;
// while that abort fails in a way that may pass soon (S3 not reached, or
// throttling), Upload fails with it and sends nothing more (an abort refused
// for good, or answered with a server error, is given up, logged: that
// upload stays open), and
// an upload whose own abort fails in a way that may pass fails so too,
// whatever broke it, so the abort is tried again.
//
// With `sweep_open_uploads`, for a caller that alone uploads the key (and
// whose earlier attempt may have died or lost an answer between creating an
// upload and recording its id), every multipart upload open for the key is
// aborted before the object is sent, on the same terms; an engine that
// cannot list them is taken to have none.
struct UploadExtras {
  Headers metadata;
  std::function<Status()> before_final;
  std::function<std::string()> recorded_upload;
  std::function<Status(std::string_view upload_id)> record_upload;
  bool sweep_open_uploads = false;
};

// Puts whole objects: one PutObject up to one part size (0 bytes included),
// else a multipart upload with parts cut from `data` in place (no copy), up
// to `concurrency` in flight (the caller's thread and tasks on `pool`, as
// many as it has room for; null: work::Pool::Io()), completed with the parts
// in order, aborted after the first failure once the parts in flight have
// ended. When size / part_size >= max_parts the part size grows to
// size / max_parts + 1.
class Uploader {
 public:
  Uploader(std::shared_ptr<Client> client, TransferOptions options = {},
           work::Pool* pool = nullptr);
  // OK exactly when the whole object was stored; else the first failure
  // (its kind says whether a later attempt may succeed).
  Status Upload(std::string_view bucket, std::string_view key, std::string_view content_type,
                std::string_view data, const UploadExtras& extras = {});
  // The part size used for an object of `size` bytes.
  std::uint64_t PartSizeFor(std::uint64_t size) const;

 private:
  std::shared_ptr<Client> client_;
  TransferOptions options_;
  work::Pool* pool_;
};

// One read of an object: the bytes wanted (none: all of them) and the
// reader's validators, which S3 weighs before it sends a byte.
struct ObjectRead {
  std::optional<RangeSpec> range;
  std::string if_none_match;
  std::string if_modified_since;  // an HTTP date
};

// What Open found: the bytes first..first + length - 1 of an object of
// `total` bytes as a stream (kContent), the reader's copy current
// (kNotModified: no stream, no size), or a range past the end
// (kUnsatisfiable: no stream). The object's tag and date as S3 gave them.
struct OpenedObject {
  enum Kind { kContent, kNotModified, kUnsatisfiable };
  Kind kind = kContent;
  std::unique_ptr<BodyStream> stream;
  std::uint64_t first = 0;
  std::uint64_t total = 0;
  std::string etag;
  std::string last_modified;
};

// Fetches objects in ranged GETs: the first ones of first_read_size bytes,
// the rest of read_size (see TransferOptions). Open asks for the first
// range itself, so its outcome (a missing object, S3 away) is known when it
// returns; the stream then gives the object's ranges in order, fetching up to
// `concurrency` ranges ahead on `pool` (null: work::Pool::Io()) and never
// holding more than that many (plus the one being handed out), so a slow
// reader pins only those. A range no task has begun when the reader wants
// it (the pool was full, or its threads all read streams) is fetched on the
// reader's thread, so readers on the pool never wait for queued work.
// With read_ahead_on_demand and a memory budget, fewer ahead (see TransferOptions).
// A range whose body breaks off is asked again up to range_body_retries times.
class Downloader {
 public:
  Downloader(std::shared_ptr<Client> client, TransferOptions options = {},
             work::Pool* pool = nullptr);
  Result<std::unique_ptr<BodyStream>> Open(std::string_view bucket, std::string_view key);
  // Opens the part of the object that `read` asks for, the windows starting
  // and ending at its range: the first GET carries the reader's validators
  // (a current copy costs no byte of the object) and the range clipped to
  // one part; a suffix longer than a part starts with the object's last
  // part. The later ranges ask S3 for the tag the first one saw.
  Result<OpenedObject> Open(std::string_view bucket, std::string_view key, const ObjectRead& read);
  // The whole object in one buffer, read through Open.
  Result<std::string> Download(std::string_view bucket, std::string_view key);
  Client& client() { return *client_; }
  // The bytes of the first range: an object (or a range of one) no longer
  // than this comes in one piece.
  std::uint64_t first_read_size() const;
  const ReadAheadCounters& read_ahead() const { return *read_ahead_; }

 private:
  // `with_validators`: an empty object costs a second GET, of all of it, to
  // learn its tag and date (a range of it tells neither).
  Result<OpenedObject> OpenRead(std::string_view bucket, std::string_view key,
                                const ObjectRead& read, bool with_validators);

  std::shared_ptr<Client> client_;
  TransferOptions options_;
  work::Pool* pool_;
  std::shared_ptr<ReadAheadCounters> read_ahead_ = std::make_shared<ReadAheadCounters>();
};

}  // namespace qel::s3
