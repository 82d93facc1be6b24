#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

#include "config/defaults.h"
#include "fs/file_system.h"
#include "resource/impl/small_file_cache.h"
#include "resource/impl/store_root.h"
#include "resource/manager.h"

namespace qel::resource {

// The local folder store: every file lives below one folder, the upload root,
// fixed at construction. It keeps no state besides the file system and the
// small-file cache, takes no lock of its own, and holds the URL cache without
// using it. All its disk changes go through `fs` (the system's own unless a
// test puts a double there), shared for the store's lifetime.
//
// Paths are resolved beneath the root as StoreRoot describes (links out of
// the root refused unless `follow_symlinks`, the service's settings file
// never reached); saves then work on the descriptor of the folder so opened,
// so no later swap of a name on the way redirects them.
//
// A save writes a temporary file beside the target, syncs it, renames it over
// the target and syncs the folder (see atomic_file.h), so readers see the old
// file or the new one, never a part, and an acknowledged save survives a
// crash. Folders it creates are synced into their parents as well. Each new
// file gets a later modification time than the one it replaces, so its size
// and time tell the versions of a path apart (they make its entity tag).
//
// A save to a path the caller got wrong is refused (kRefusedPath) with
// nothing written: the root itself, an existing folder, a name too long for
// the system, a file or a link out of the root on the way. Failures of the
// disk or of permissions are kFailed.
//
// Small files are kept in memory once read (see SmallFileCache): serving one
// again costs a stat that shows it unchanged. Saves through the store drop
// the file's entry; writers outside the service are seen by that stat.
//
// The service's own settings file, ".env" in `service_dir` (the working
// directory), is never read or written through a store path.
class fileManager final : public Manager {
 public:
  fileManager(std::shared_ptr<cache::Manager> cache, std::string root,
              std::string service_dir = ".", SmallFileCache::Limits small_files = {},
              bool follow_symlinks = false,
              std::shared_ptr<fs::FileSystem> fs = fs::RealFileSystem());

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
  // Writes the bytes into the upload root as they come; see LocalUploadStream.
  std::unique_ptr<UploadStream> BeginUpload() override;
  bool TakesUploadStreams() const override { return true; }

  const std::string& root() const { return root_.path(); }
  bool follows_symlinks() const { return root_.follows_symlinks(); }
  const SmallFileCache& small_files() const { return small_files_; }

 private:
  // The small-file cache's copy of `file` when `current`, a stat of it just
  // now, shows it unchanged.
  std::optional<StoredFile> KeptCopy(const std::string& file, const struct stat& current);
  // Opens the file under `path`; files of `send_from_file` bytes and more
  // stay open for sending, smaller ones are read into memory.
  Result<StoredFile> Open(std::string_view path, std::uint64_t send_from_file);

  std::shared_ptr<cache::Manager> cache_;
  StoreRoot root_;
  SmallFileCache small_files_;
};

// What newLocalFolder builds the store from.
struct LocalFolderOptions {
  std::string root;  // UPLOAD_PATH as given; empty: the working directory
  bool follow_symlinks = config::defaults::upload_follow_symlinks;  // UPLOAD_FOLLOW_SYMLINKS:
                                                                    // follow links out of the root
};

// The local folder store of `options`, an empty root taken as the working
// directory's absolute path. Writes one service-log warning when the root is
// the working directory and a .env lies there.
std::shared_ptr<Manager> newLocalFolder(std::shared_ptr<cache::Manager> cacheManager,
                                        std::chrono::nanoseconds expiration,
                                        LocalFolderOptions options);

}  // namespace qel::resource
