#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fs/file_system.h"
#include "resource/manager.h"

namespace qel::resource {

// Resolves a store path under `root`: always relative to the root, empty and
// "." elements dropped, ".." cancelling the element before it. A ".." with
// nothing left to cancel would leave the root, and a NUL byte would cut the
// name short at the system's interface: such paths are refused (nullopt).
// The joined result is cleaned lexically.
std::optional<std::string> ResolveStorePath(std::string_view root, std::string_view store_path);

// A store path resolved under the root: `file` is the lexical path (for logs
// and small-file keys), `rel` the same relative to the root ("." for the root
// itself), `parent` and `base` its folder (relative) and name.
struct StoreTarget {
  std::string file;
  std::string rel;
  std::string parent;
  std::string base;
};

// What a save whose folder could not be opened (or made) beneath the root
// answers, by the error: a path that leads out of the root through a link,
// runs through a file, or is too long for the system is the caller's
// (kRefusedPath); anything else, such as a denied permission, a full disk or
// an I/O error, is the store's own failure (kFailed).
UploadOutcome OutcomeOfFolderError(int err);

// The upload root as the local store reaches it: every file and folder is
// opened through a descriptor of the root, resolved by the kernel beneath it.
// A symbolic link (or a folder swapped for one while a save runs) that leads
// out of the root fails the request, one that stays inside is followed. With
// `follow_symlinks` links are followed wherever they lead (for operators who
// link folders of other disks into the root).
//
// The service's own settings file, ".env" in `service_dir` (the working
// directory), is never reached through a store path, whatever path leads to
// it: when the upload root is that directory, the file lies inside. The
// guard compares the device and inode of what was opened, so it holds while
// names change underneath.
//
// Immutable after construction; safe for concurrent use. Folders it creates
// are synced into their parents before a save goes on. The file system is
// shared with the store that owns this.
class StoreRoot {
 public:
  StoreRoot(std::string root, std::string service_dir, bool follow_symlinks,
            std::shared_ptr<fs::FileSystem> fs);

  // As configured; empty for the working directory.
  const std::string& path() const { return path_; }
  // As log lines show it.
  std::string shown() const { return path_.empty() ? "." : path_; }
  bool follows_symlinks() const { return follow_symlinks_; }
  fs::FileSystem& fs() const { return *fs_; }

  // The target a save to `path` writes, or nullopt (logged) when the path is
  // refused: it leaves the root, holds NUL, names the settings file or the
  // root itself, or is longer than the system can name (an element over
  // NAME_MAX bytes, or PATH_MAX in all).
  std::optional<StoreTarget> TargetOf(std::string_view path) const;
  // A descriptor of the root (created first, with its ancestors, when
  // `create`; a failure to create is logged).
  fs::Opened OpenRoot(bool create) const;
  // openat2 beneath `root_fd` (openat when following links everywhere).
  fs::Opened OpenBeneath(int root_fd, const std::string& rel, int flags, mode_t mode = 0) const;
  // The target's folder, created with its missing ancestors (each synced
  // into its parent); a failure is logged.
  fs::Opened MakeFolders(int root_fd, const StoreTarget& target) const;
  // What the target names now, in `existing`, for a save: refuses (logged)
  // a directory, and the settings file under any name or through `dir_fd`.
  UploadOutcome CheckTarget(int root_fd, int dir_fd, const StoreTarget& target,
                            struct stat& existing, bool& exists) const;

  // Whether `file`, a resolved file path, is ".env" in the service directory
  // (reached by any way of naming that directory).
  bool NamesSettingsFile(const std::string& file) const;
  // Whether the file of `st` is the service's settings file under any name.
  bool IsSettingsFile(const struct stat& st) const;

 private:
  // OpenBeneath resolved element by element in user space (see there).
  fs::Opened WalkBeneath(int root_fd, const std::string& rel, int flags, mode_t mode) const;
  // Whether the open folder `dir_fd` is the service directory.
  bool IsServiceDir(int dir_fd) const;
  // Makes `name` in `dir_fd` and syncs `dir_fd`; a folder whose name could
  // not be made durable is removed again, so that no later save builds on it.
  int MakeDurableFolder(int dir_fd, const std::string& name) const;

  std::string path_;
  std::string service_dir_;
  bool follow_symlinks_;
  std::shared_ptr<fs::FileSystem> fs_;
  bool service_dir_known_ = false;
  dev_t service_dir_device_ = 0;
  ino_t service_dir_inode_ = 0;
};

}  // namespace qel::resource
