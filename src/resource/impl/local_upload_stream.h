#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "resource/impl/small_file_cache.h"
#include "resource/impl/store_root.h"
#include "resource/manager.h"
#include "sys/unique_fd.h"

namespace qel::resource {

// A save of the local store written as its bytes arrive. The bytes go into
// an unnamed file in the upload root (a hidden named one where the file
// system has no unnamed files), and the kernel is asked to start writing
// them to disk as they come, so that the final fdatasync has little left to
// wait for. Commit gives the file its name beside the target and places it
// over the target as a whole save does; a stream dropped uncommitted leaves
// nothing behind.
//
// Used by one thread at a time; `root` and `small_files` (whose entry for
// the target it drops) belong to the store and outlive the stream.
class LocalUploadStream final : public UploadStream {
 public:
  LocalUploadStream(const StoreRoot& root, SmallFileCache& small_files);
  ~LocalUploadStream() override;

  Status Append(std::string_view bytes) override;
  Status Restart() override;
  Result<std::string_view> View() override;
  UploadOutcome Commit(std::string_view path) override;

 private:
  // Large enough that the source of a save that scales (read back, then
  // dropped) is seldom written to disk at all.
  static constexpr std::size_t kWriteBehindBytes = 8 << 20;

  // Commit's work once the path is resolved.
  UploadOutcome Place(const StoreTarget& target);
  void Unmap();
  // Logs the failed call, keeps its reason and gives it as an IOError.
  Status Fail(std::string_view op, std::string_view what, int err);
  // The target lies on another file system than the upload root (or the
  // system cannot name the file there): store a copy the usual way.
  UploadOutcome CopyInstead(int dir_fd, const StoreTarget& target, int err);

  const StoreRoot& root_;
  SmallFileCache& small_files_;
  UniqueFd root_fd_;  // the upload root, as it was when the stream began
  UniqueFd fd_;
  std::string named_;  // the temporary file's name in the root, when it has one
  std::size_t size_ = 0;
  std::size_t flushed_ = 0;       // bytes whose disk writes have been started
  const char* mapped_ = nullptr;  // the file mapped for View
  std::size_t mapped_size_ = 0;
  bool failed_ = false;
  Error failure_;  // why, once failed_
};

}  // namespace qel::resource
