#include "s3/transfer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

namespace qel::s3 {

namespace {

// Runs `work(index)` for index 0..count-1 on up to `concurrency` threads,
// each taking the next index in order. Once `work` returns false no further
// index starts; the call returns after the ones in flight have ended, with
// false when any failed.
template <typename Work>
bool RunBounded(std::size_t count, int concurrency, Work work) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto worker = [&] {
    while (!failed.load()) {
      const std::size_t index = next.fetch_add(1);
      if (index >= count) return;
      bool ok = false;
      try {
        ok = work(index);
      } catch (...) {
        ok = false;
      }
      if (!ok) failed.store(true);
    }
  };
  const std::size_t threads =
      std::min<std::size_t>(count, static_cast<std::size_t>(std::max(1, concurrency)));
  std::vector<std::thread> pool;
  pool.reserve(threads > 0 ? threads - 1 : 0);
  try {
    for (std::size_t i = 1; i < threads; ++i) pool.emplace_back(worker);
  } catch (...) {
    // Fewer threads than wished: the ones started and this one still do it all.
  }
  if (threads > 0) worker();
  for (auto& thread : pool) thread.join();
  return !failed.load();
}

}  // namespace

Uploader::Uploader(std::shared_ptr<Client> client, TransferOptions options)
    : client_(std::move(client)), options_(options) {}

std::uint64_t Uploader::PartSizeFor(std::uint64_t size) const {
  const std::uint64_t part_size = std::max<std::uint64_t>(1, options_.part_size);
  const auto max_parts = static_cast<std::uint64_t>(std::max(1, options_.max_parts));
  if (size / part_size >= max_parts) return size / max_parts + 1;
  return part_size;
}

bool Uploader::Upload(std::string_view bucket, std::string_view key, std::string_view content_type,
                      std::string_view data) {
  const std::uint64_t size = data.size();
  if (size <= std::max<std::uint64_t>(1, options_.part_size)) {
    return client_->PutObject(bucket, key, content_type, data).ok();
  }

  Result<std::string> upload_id = client_->CreateMultipartUpload(bucket, key, content_type);
  if (!upload_id) return false;

  const std::uint64_t part_size = PartSizeFor(size);
  const std::size_t part_count = static_cast<std::size_t>((size + part_size - 1) / part_size);
  std::vector<CompletedPart> parts(part_count);
  const bool sent = RunBounded(part_count, options_.concurrency, [&](std::size_t index) {
    const std::uint64_t offset = index * part_size;
    // The part is a view of the caller's bytes: nothing is copied.
    const std::string_view body = data.substr(offset, std::min(part_size, size - offset));
    const int number = static_cast<int>(index) + 1;
    Result<std::string> etag = client_->UploadPart(bucket, key, *upload_id, number, body);
    if (!etag) return false;
    parts[index] = CompletedPart{number, std::move(*etag)};
    return true;
  });

  if (sent && client_->CompleteMultipartUpload(bucket, key, *upload_id, parts).ok()) return true;
  // Parts left behind would be billed for ever; whether the abort works does
  // not change the outcome.
  (void)client_->AbortMultipartUpload(bucket, key, *upload_id);
  return false;
}

Downloader::Downloader(std::shared_ptr<Client> client, TransferOptions options)
    : client_(std::move(client)), options_(options) {}

namespace {

// Fetches bytes [first, last] into `out` at `out_offset` (growing `out` when
// `grow`), asking again when the body breaks off after it began, up to
// `retries` more times. The object's total size on success.
Result<std::uint64_t> FetchRange(Client& client, std::string_view bucket, std::string_view key,
                                 std::uint64_t first, std::uint64_t last, std::string& out,
                                 bool grow, int retries) {
  const std::uint64_t length = last - first + 1;
  for (int attempt = 0;; ++attempt) {
    std::uint64_t written = 0;
    bool overflowed = false;
    const BodySink sink = [&](std::string_view piece) {
      if (grow) {
        out.append(piece);
      } else {
        if (piece.size() > length - written) {
          overflowed = true;  // more than this range holds: never write past it
          return false;
        }
        std::memcpy(out.data() + first + written, piece.data(), piece.size());
      }
      written += piece.size();
      return true;
    };
    if (grow) out.clear();
    Result<std::uint64_t> total = client.GetObjectRange(bucket, key, first, last, sink);
    if (total) return total;
    // Only a body that broke off is asked again here; anything before the
    // first byte was already under the client's retry policy.
    const bool broke_off = written > 0 && !overflowed;
    if (!broke_off || attempt >= retries) return total.error();
  }
}

}  // namespace

Result<std::string> Downloader::Download(std::string_view bucket, std::string_view key) {
  const std::uint64_t part_size = std::max<std::uint64_t>(1, options_.part_size);
  std::string data;
  try {
    data.reserve(part_size);
    Result<std::uint64_t> total = FetchRange(*client_, bucket, key, 0, part_size - 1, data,
                                             /*grow=*/true, options_.range_body_retries);
    if (!total) return total.error();
    // The whole object came at once (it fits in one range, or the server sent all of it).
    if (data.size() >= *total) {
      data.resize(*total);
      return data;
    }
    if (data.size() != part_size) {
      return Error{"GetObject: first range of " + std::string(bucket) + "/" + std::string(key) +
                   " is short"};
    }
    data.resize(*total);
    const std::uint64_t remaining = *total - part_size;
    const std::size_t ranges = static_cast<std::size_t>((remaining + part_size - 1) / part_size);

    std::mutex error_mutex;
    std::optional<Error> first_error;
    const bool fetched = RunBounded(ranges, options_.concurrency, [&](std::size_t index) {
      const std::uint64_t first = part_size * (index + 1);
      const std::uint64_t last = std::min(first + part_size, *total) - 1;
      Result<std::uint64_t> got = FetchRange(*client_, bucket, key, first, last, data,
                                             /*grow=*/false, options_.range_body_retries);
      if (got && *got != *total) {
        got = Error{"GetObject " + std::string(bucket) + "/" + std::string(key) +
                    ": the object changed size while being fetched"};
      }
      if (got) return true;
      std::lock_guard lock(error_mutex);
      if (!first_error) first_error = got.error();
      return false;
    });
    if (first_error) return *first_error;
    if (!fetched) {
      return Error{"GetObject " + std::string(bucket) + "/" + std::string(key) +
                   ": a range failed"};
    }
    return data;
  } catch (const std::bad_alloc&) {
    return Error{"GetObject " + std::string(bucket) + "/" + std::string(key) +
                 ": not enough memory for the object"};
  }
}

}  // namespace qel::s3
