#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

#include "resource/impl/small_file_cache.h"
#include "resource/manager.h"

namespace qel::resource {

// Resolves a store path under `root`: always relative to the root, empty and
// "." elements dropped, ".." cancelling the element before it. A ".." with
// nothing left to cancel would leave the root, and a NUL byte would cut the
// name short at the system's interface: such paths are refused (nullopt).
// The joined result is cleaned lexically.
std::optional<std::string> ResolveStorePath(std::string_view root, std::string_view store_path);

// The local folder store: every file lives below one folder, the upload root,
// fixed at construction. It keeps no state besides the file system, takes no
// lock, and holds the URL cache without using it.
//
// A save writes a temporary file beside the target and renames it over the
// target, so readers see the old file or the new one, never a part.
//
// Small files are kept in memory once read (see SmallFileCache): serving one
// again costs a stat that shows it unchanged. Saves through the store drop
// the file's entry; writers outside the service are seen by that stat.
//
// The service's own settings file, ".env" in `service_dir` (the working
// directory), is never read or written through a store path, whatever path
// leads to it: when the upload root is that directory, the file lies inside.
class fileManager final : public Manager {
 public:
  fileManager(std::shared_ptr<cache::Manager> cache, std::string root,
              std::string service_dir = ".", SmallFileCache::Limits small_files = {});

  Result<std::string> Download(const Context& ctx, std::string_view path) override;
  // Files of kSendFromFileBytes and more come back open instead of read.
  Result<StoredFile> Fetch(const Context& ctx, std::string_view path) override;
  static constexpr std::uint64_t kSendFromFileBytes = 256 * 1024;
  // A small file held in memory and shown unchanged by one stat.
  std::optional<StoredFile> FetchWithoutBlocking(std::string_view path) override;
  // "/get?path=" and the store path percent-encoded; never fails.
  Result<std::string> Presign(const Context& ctx, std::string_view path) override;
  // The same link, at once.
  bool PresignWithoutWaiting(std::string_view path, PresignCallback done) override;
  UploadOutcome Upload(UploadRequest request) override;
  // Writes the bytes into the upload root as they come; see Stream.
  std::unique_ptr<UploadStream> BeginUpload() override;

  const std::string& root() const { return path_; }
  const SmallFileCache& small_files() const { return small_files_; }

 private:
  // Opens the file under `path`; files of `send_from_file` bytes and more
  // stay open for sending, smaller ones are read into memory.
  Result<StoredFile> Open(std::string_view path, std::uint64_t send_from_file);
  // Makes the directory and its missing ancestors; logs and reports a failure.
  class Stream;

  bool createFolder(const std::string& dir);
  bool WriteFile(const std::string& target, std::string_view bytes);
  // The resolved file a save to `path` writes, or nullopt (logged) when the
  // path is refused: it leaves the root, holds NUL or names the settings file.
  std::optional<std::string> TargetOf(std::string_view path);
  // Whether `target` may be replaced (it is no directory); what is there.
  bool StatTarget(const std::string& target, struct stat& existing, bool& exists);
  // Makes `temp`, written through `fd`, durable and renames it over
  // `target`, keeping the bits and owner of the file it replaces.
  bool Replace(UniqueFd fd, const std::string& temp, const std::string& target,
               const struct stat* existing);
  // Whether `file`, a resolved file path, is ".env" in the service directory
  // (reached by any way of naming that directory).
  bool NamesSettingsFile(const std::string& file) const;
  // Whether the file of `st` is the service's settings file under any name.
  bool IsSettingsFile(const struct stat& st) const;

  std::shared_ptr<cache::Manager> cache_;
  std::string path_;
  std::string service_dir_;
  SmallFileCache small_files_;
  bool service_dir_known_ = false;
  dev_t service_dir_device_ = 0;
  ino_t service_dir_inode_ = 0;
};

// Reads the upload root from UPLOAD_PATH (the working directory when empty).
// Writes one service-log warning when the root is the working directory and
// a .env lies there.
std::shared_ptr<Manager> newLocalFolder(std::shared_ptr<cache::Manager> cacheManager,
                                        std::chrono::nanoseconds expiration);

}  // namespace qel::resource
