#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

#include "resource/impl/small_file_cache.h"
#include "resource/manager.h"
#include "sys/unique_fd.h"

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
// Every file and folder is opened through a descriptor of the root, resolved
// by the kernel beneath it: a symbolic link (or a folder swapped for one
// while a save runs) that leads out of the root fails the request, one that
// stays inside is followed. Saves then work on the descriptor of the folder
// so opened, so no later swap of a name on the way redirects them. With
// `follow_symlinks` links are followed wherever they lead (for operators who
// link folders of other disks into the root).
//
// A save writes a temporary file beside the target, syncs it, renames it over
// the target and syncs the folder, so readers see the old file or the new
// one, never a part, and an acknowledged save survives a crash. Folders it
// creates are synced into their parents as well.
//
// Small files are kept in memory once read (see SmallFileCache): serving one
// again costs a stat that shows it unchanged. Saves through the store drop
// the file's entry; writers outside the service are seen by that stat.
//
// The service's own settings file, ".env" in `service_dir` (the working
// directory), is never read or written through a store path, whatever path
// leads to it: when the upload root is that directory, the file lies inside.
// The guard compares the device and inode of what was opened, so it holds
// while names change underneath.
class fileManager final : public Manager {
 public:
  fileManager(std::shared_ptr<cache::Manager> cache, std::string root,
              std::string service_dir = ".", SmallFileCache::Limits small_files = {},
              bool follow_symlinks = false);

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
  bool follows_symlinks() const { return follow_symlinks_; }
  const SmallFileCache& small_files() const { return small_files_; }

 private:
  class Stream;

  // The small-file cache's copy of `file` when `current`, a stat of it just
  // now, shows it unchanged.
  std::optional<StoredFile> KeptCopy(const std::string& file, const struct stat& current);
  // A store path resolved under the root: `file` is the lexical path (for
  // logs and small-file keys), `rel` the same relative to the root ("." for
  // the root itself), `parent` and `base` its folder (relative) and name.
  struct Target {
    std::string file;
    std::string rel;
    std::string parent;
    std::string base;
  };

  // Opens the file under `path`; files of `send_from_file` bytes and more
  // stay open for sending, smaller ones are read into memory.
  Result<StoredFile> Open(std::string_view path, std::uint64_t send_from_file);
  // The target a save to `path` writes, or nullopt (logged) when the path is
  // refused: it leaves the root, holds NUL or names the settings file.
  std::optional<Target> TargetOf(std::string_view path);
  // A descriptor of the root (created first, with its ancestors, when
  // `create`), or an invalid one with `err` set.
  UniqueFd OpenRoot(bool create, int& err);
  // openat2 beneath `root_fd` (openat when following links everywhere):
  // a descriptor, or -1 with errno set.
  int OpenBeneath(int root_fd, const std::string& rel, int flags, mode_t mode = 0) const;
  // The same, resolved element by element in user space (see there).
  int WalkBeneath(int root_fd, const std::string& rel, int flags, mode_t mode) const;
  // The target's folder, created with its missing ancestors (each synced
  // into its parent); logs a failure and reports it in `err`.
  UniqueFd MakeFolders(int root_fd, const Target& target, int& err);
  // Writes `bytes` as the target in the folder `dir_fd`.
  UploadOutcome WriteFile(int root_fd, int dir_fd, const Target& target, std::string_view bytes);
  // What the target names now, in `existing`, for a save: refuses (logged)
  // a directory, and the settings file under any name or through `dir_fd`.
  UploadOutcome CheckTarget(int root_fd, int dir_fd, const Target& target, struct stat& existing,
                            bool& exists);
  // Makes `temp` in `dir_fd`, written through `fd`, durable, renames it over
  // the target and syncs the folder, keeping the bits and owner of the file
  // it replaces.
  bool Replace(UniqueFd fd, int dir_fd, const std::string& temp, const Target& target,
               const struct stat* existing);
  // Whether `file`, a resolved file path, is ".env" in the service directory
  // (reached by any way of naming that directory).
  bool NamesSettingsFile(const std::string& file) const;
  // Whether the file of `st` is the service's settings file under any name.
  bool IsSettingsFile(const struct stat& st) const;
  // Whether the open folder `dir_fd` is the service directory.
  bool IsServiceDir(int dir_fd) const;

  std::shared_ptr<cache::Manager> cache_;
  std::string path_;
  std::string service_dir_;
  SmallFileCache small_files_;
  bool follow_symlinks_;
  bool service_dir_known_ = false;
  dev_t service_dir_device_ = 0;
  ino_t service_dir_inode_ = 0;
};

// What newLocalFolder builds the store from.
struct LocalFolderOptions {
  std::string root;              // UPLOAD_PATH as given; empty: the working directory
  bool follow_symlinks = false;  // UPLOAD_FOLLOW_SYMLINKS: follow links out of the root
};

// The local folder store of `options`, an empty root taken as the working
// directory's absolute path. Writes one service-log warning when the root is
// the working directory and a .env lies there.
std::shared_ptr<Manager> newLocalFolder(std::shared_ptr<cache::Manager> cacheManager,
                                        std::chrono::nanoseconds expiration,
                                        LocalFolderOptions options);

}  // namespace qel::resource
