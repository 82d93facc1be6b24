#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sys/unique_fd.h"

namespace qel::fs {

// A descriptor, or the errno of the call that failed to give one.
struct Opened {
  UniqueFd fd;
  int err = 0;

  bool ok() const { return fd.valid(); }
  explicit operator bool() const { return ok(); }
};

// The calls that change what a folder holds or make it durable, as the local
// store and the S3 spool make them: opening (and creating), writing, syncing,
// naming (rename, link), making folders and removing names. Everything else
// (stat, read, mmap, readlink) the callers do themselves: it changes nothing
// that a crash could lose.
//
// Each call is the system call of the same name with O_CLOEXEC added to every
// open; paths are taken relative to `dir_fd` (AT_FDCWD for the working
// directory). Failures come back as the errno of the call (0 is success), so
// that callers can tell the cases they handle (EEXIST, ENOENT, EXDEV, ...)
// apart; errno itself is never left for them to read. Callers turn them into
// their own outcomes and log lines.
//
// The real one (RealFileSystem) keeps no state and is safe for concurrent
// use; tests put a double in its place that fails chosen calls or plays a
// power cut. Users hold it by shared pointer for as long as they live.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // openat(2).
  virtual Opened OpenAt(int dir_fd, const std::string& path, int flags, mode_t mode = 0) = 0;
  // openat2(2) with `resolve` (RESOLVE_* flags); `mode` goes only with a
  // flag that creates, as the call demands.
  virtual Opened OpenAt2(int dir_fd, const std::string& path, int flags, mode_t mode,
                         std::uint64_t resolve) = 0;
  // Writes all of `data`, going on after interruptions and short writes.
  virtual int Write(int fd, std::string_view data) = 0;
  // fdatasync(2): the file's bytes (and its size) are on disk.
  virtual int DataSync(int fd) = 0;
  // fsync(2); of a folder, makes the names in it durable.
  virtual int Sync(int fd) = 0;
  virtual int RenameAt(int from_dir, const std::string& from, int to_dir,
                       const std::string& to) = 0;
  virtual int LinkAt(int from_dir, const std::string& from, int to_dir, const std::string& to,
                     int flags) = 0;
  virtual int MkdirAt(int dir_fd, const std::string& path, mode_t mode) = 0;
  virtual int UnlinkAt(int dir_fd, const std::string& path, int flags) = 0;
  // Closes `fd` now, giving close(2)'s failure (a write error that only
  // shows at close on some file systems).
  virtual int Close(UniqueFd& fd) = 0;
};

// The system's own calls, shared by everyone.
std::shared_ptr<FileSystem> RealFileSystem();

}  // namespace qel::fs
