#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "s3/client.h"
#include "sys/result.h"

namespace qel::s3 {

struct TransferOptions {
  std::uint64_t part_size = 5242880;
  int concurrency = 5;  // parts or ranges in flight
  int max_parts = 10000;
  int range_body_retries = 3;  // more attempts of a range whose body broke off
};

// Puts whole objects: one PutObject up to one part size (0 bytes included),
// else a multipart upload with parts cut from `data` in place (no copy), up
// to `concurrency` in flight, completed with the parts in order, aborted
// after the first failure once the parts in flight have ended. When
// size / part_size >= max_parts the part size grows to size / max_parts + 1.
class Uploader {
 public:
  Uploader(std::shared_ptr<Client> client, TransferOptions options = {});
  // True exactly when the whole object was stored.
  bool Upload(std::string_view bucket, std::string_view key, std::string_view content_type,
              std::string_view data);
  // The part size used for an object of `size` bytes.
  std::uint64_t PartSizeFor(std::uint64_t size) const;

 private:
  std::shared_ptr<Client> client_;
  TransferOptions options_;
};

// Fetches whole objects in ranged GETs of part_size bytes: the first range
// gives the total size, the rest run up to `concurrency` at once, each
// written at its offset of one buffer; a range whose body breaks off is asked
// again up to range_body_retries times; no range starts after a failure.
class Downloader {
 public:
  Downloader(std::shared_ptr<Client> client, TransferOptions options = {});
  Result<std::string> Download(std::string_view bucket, std::string_view key);
  Client& client() { return *client_; }

 private:
  std::shared_ptr<Client> client_;
  TransferOptions options_;
};

}  // namespace qel::s3
