#include "s3/transfer.h"
#include "s3/transfer_internal.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "log/service_log.h"
#include "sys/mutex.h"

namespace qel::s3 {

using transfer_internal::ObjectLabel;

namespace {

// Runs `work(index)` for index 0..count-1, up to `concurrency` at once: the
// calling thread and helpers on the pool each take the next index in order.
// Once `work` returns false no further index starts; the call returns after
// the ones in flight have ended, with false when any failed. Helpers that the
// pool starts only after the caller is done do nothing, so a busy pool never
// holds the caller up; one the pool has no room for is left out.
template <typename Work>
bool RunBounded(work::Pool& pool, std::size_t count, int concurrency, Work work) {
  struct Shared {
    sys::Mutex mutex;
    sys::CondVar idle;
    std::size_t next GUARDED_BY(mutex) = 0;
    bool failed GUARDED_BY(mutex) = false;
    bool closed GUARDED_BY(mutex) = false;
    int running GUARDED_BY(mutex) = 0;
  };
  auto shared = std::make_shared<Shared>();
  auto take = [&shared, count]() -> std::optional<std::size_t> {
    sys::MutexLock lock(shared->mutex);
    if (shared->failed || shared->next >= count) return std::nullopt;
    return shared->next++;
  };
  auto loop = [&] {
    while (auto index = take()) {
      bool ok = false;
      try {
        ok = work(*index);
      } catch (...) {
        ok = false;
      }
      if (!ok) {
        sys::MutexLock lock(shared->mutex);
        shared->failed = true;
      }
    }
  };
  const std::size_t helpers =
      std::min<std::size_t>(count, static_cast<std::size_t>(std::max(1, concurrency))) - 1;
  for (std::size_t i = 0; i < helpers && count > 0; ++i) {
    // The helper touches the caller's frame only between its check of
    // `closed` and its end, which the caller waits for.
    (void)pool.TryPost([shared, &loop] {
      {
        sys::MutexLock lock(shared->mutex);
        if (shared->closed) return;
        ++shared->running;
      }
      loop();
      sys::MutexLock lock(shared->mutex);
      --shared->running;
      shared->idle.NotifyAll();
    });
  }
  if (count > 0) loop();
  sys::MutexLock lock(shared->mutex);
  shared->closed = true;
  while (shared->running != 0) shared->idle.Wait(shared->mutex);
  return !shared->failed;
}

}  // namespace

Uploader::Uploader(std::shared_ptr<Client> client, TransferOptions options, work::Pool* pool)
    : client_(std::move(client)), options_(options), pool_(pool) {}

std::uint64_t Uploader::PartSizeFor(std::uint64_t size) const {
  const std::uint64_t part_size = std::max<std::uint64_t>(1, options_.part_size);
  const auto max_parts = static_cast<std::uint64_t>(std::max(1, options_.max_parts));
  if (size / part_size >= max_parts) return size / max_parts + 1;
  return part_size;
}

namespace {

// Aborts a multipart upload; one that S3 no longer knows (completed, aborted
// already, or expired) is as good as aborted.
Status AbortUpload(Client& client, std::string_view bucket, std::string_view key,
                   std::string_view upload_id) {
  Status aborted = client.AbortMultipartUpload(bucket, key, upload_id);
  if (!aborted && aborted.error().code == ErrorCode::kNotFound) return Status::Ok();
  return aborted;
}

// Whether an abort of an upload left open that failed holds the save back:
// only one that may work soon does (S3 not reached, or throttling). One S3
// refuses for good, or answers with a server error again and again (radosgw
// has, for minutes, for an upload a restart cut short before its
// completion), would hold the save for ever, and the save matters more: that
// upload stays open, and the log says so.
bool AbortHoldsTheSave(std::string_view bucket, std::string_view key, std::string_view upload_id,
                       const Status& aborted) {
  if (aborted || !aborted.error().IsUnavailable()) return false;
  if (FailureReason(aborted.error()) != "5xx") return true;
  log::Print("S3 upload of " + ObjectLabel(bucket, key) + " goes on, leaving multipart upload " +
             std::string(upload_id) + " open: " + aborted.error().message);
  return false;
}

}  // namespace

Status Uploader::Upload(std::string_view bucket, std::string_view key,
                        std::string_view content_type, std::string_view data,
                        const UploadExtras& extras) {
  std::string left_behind;  // the recorded upload, when its abort was given up
  if (extras.recorded_upload) {
    if (const std::string left_open = extras.recorded_upload(); !left_open.empty()) {
      Status aborted = AbortUpload(*client_, bucket, key, left_open);
      if (AbortHoldsTheSave(bucket, key, left_open, aborted)) {
        Error error = aborted.error();
        error.message = "an earlier upload left open: " + error.message;
        return error;
      }
      if (!aborted) left_behind = left_open;
      if (extras.record_upload) {
        if (Status forgot = extras.record_upload(""); !forgot) return forgot;
      }
    }
  }
  if (extras.sweep_open_uploads) {
    Result<std::vector<std::string>> open = client_->ListMultipartUploads(bucket, key);
    if (!open && open.error().IsUnavailable()) return open.error();
    if (open) {
      for (const std::string& upload_id : *open) {
        if (upload_id == left_behind) continue;  // given up on above
        if (Status aborted = AbortUpload(*client_, bucket, key, upload_id);
            AbortHoldsTheSave(bucket, key, upload_id, aborted)) {
          Error error = aborted.error();
          error.message = "an earlier upload left open: " + error.message;
          return error;
        }
      }
    }
  }
  const std::uint64_t size = data.size();
  if (size <= std::max<std::uint64_t>(1, options_.part_size)) {
    if (extras.before_final) {
      if (Status go = extras.before_final(); !go) return go;
    }
    return client_->PutObject(bucket, key, content_type, data, extras.metadata);
  }

  Result<std::string> upload_id =
      client_->CreateMultipartUpload(bucket, key, content_type, extras.metadata);
  if (!upload_id) return upload_id.error();
  if (extras.record_upload) {
    if (Status kept = extras.record_upload(*upload_id); !kept) {
      // Nowhere to keep the id: no part goes out under it.
      (void)client_->AbortMultipartUpload(bucket, key, *upload_id);
      return Error{kept.error().message, ErrorCode::kUnavailable};
    }
  }

  const std::uint64_t part_size = PartSizeFor(size);
  const std::size_t part_count = static_cast<std::size_t>((size + part_size - 1) / part_size);
  std::vector<CompletedPart> parts(part_count);
  // The first part's failure, kept by whichever part's thread fails first.
  class FirstError {
   public:
    void Keep(const Error& failure) EXCLUDES(mutex_) {
      sys::MutexLock lock(mutex_);
      if (!error_) error_ = failure;
    }
    Error Or(Error otherwise) EXCLUDES(mutex_) {
      sys::MutexLock lock(mutex_);
      return error_.value_or(std::move(otherwise));
    }

   private:
    sys::Mutex mutex_;
    std::optional<Error> error_ GUARDED_BY(mutex_);
  } first_error;
  const bool sent = RunBounded(transfer_internal::OrShared(pool_), part_count, options_.concurrency, [&](std::size_t index) {
    const std::uint64_t offset = index * part_size;
    // The part is a view of the caller's bytes: nothing is copied.
    const std::string_view body = data.substr(offset, std::min(part_size, size - offset));
    const int number = static_cast<int>(index) + 1;
    Result<std::string> etag = client_->UploadPart(bucket, key, *upload_id, number, body);
    if (!etag) {
      first_error.Keep(etag.error());
      return false;
    }
    parts[index] = CompletedPart{number, std::move(*etag)};
    return true;
  });

  Status completed = Status::Ok();
  if (sent && extras.before_final) completed = extras.before_final();
  if (sent && completed) {
    completed = client_->CompleteMultipartUpload(bucket, key, *upload_id, parts);
    if (completed) {
      // The object is whole; an id left recorded only costs a later abort
      // that S3 answers with NoSuchUpload.
      if (extras.record_upload) (void)extras.record_upload("");
      return completed;
    }
  }
  Error failure =
      completed ? first_error.Or(Error{"UploadPart " + ObjectLabel(bucket, key) + ": a part failed",
                                       ErrorCode::kUnavailable})
                : completed.error();
  // Parts left behind are billed until someone aborts them.
  Status aborted = AbortUpload(*client_, bucket, key, *upload_id);
  if (aborted) {
    if (extras.record_upload) (void)extras.record_upload("");
  } else if (extras.record_upload && aborted.error().IsUnavailable()) {
    // The id stays recorded; the next attempt aborts it first, however this
    // one failed.
    if (!failure.IsUnavailable()) {
      failure = Error{failure.message + "; its abort failed too: " + aborted.error().message,
                      aborted.error().code};
    }
  }
  return failure;
}

}  // namespace qel::s3
