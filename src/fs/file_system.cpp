/*
 * Turns the kernel's convention of -1 plus errno into plain return values. Calls that open go
 * through FromCall, which yields a descriptor or an error number; most others go through ErrnoOf,
 * which yields 0 or the error number. One stateless object serves all callers.
 */
#include "fs/file_system.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "sys/fd_io.h"

namespace qel::fs {
namespace {

// Takes a long because syscall() returns one; openat's int widens to it. Nothing may run between
// the failed call and this read of errno, or the cause could be overwritten.
Opened FromCall(long fd) {
  Opened opened;
  if (fd >= 0) {
    opened.fd = UniqueFd(static_cast<int>(fd));
  } else {
    opened.err = errno;
  }
  return opened;
}

int ErrnoOf(int rc) {
  return rc == 0 ? 0 : errno;
}

class SystemFileSystem final : public FileSystem {
 public:
  Opened OpenAt(int dir_fd, const std::string& path, int flags, mode_t mode) override {
    return FromCall(::openat(dir_fd, path.c_str(), flags | O_CLOEXEC, mode));
  }

  Opened OpenAt2(int dir_fd, const std::string& path, int flags, mode_t mode,
                 std::uint64_t resolve) override {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 fails with EINVAL on a nonzero mode without a creating flag. O_TMPFILE includes the
    // O_DIRECTORY bit, so a bare `&` test would also match a plain folder open.
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) how.mode = mode;
    how.resolve = resolve;
    return FromCall(::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how));
  }

  int Write(int fd, std::string_view data) override { return WriteAll(fd, data); }
  int DataSync(int fd) override { return ErrnoOf(::fdatasync(fd)); }
  int Sync(int fd) override { return ErrnoOf(::fsync(fd)); }

  int RenameAt(int from_dir, const std::string& from, int to_dir, const std::string& to) override {
    return ErrnoOf(::renameat(from_dir, from.c_str(), to_dir, to.c_str()));
  }

  int LinkAt(int from_dir, const std::string& from, int to_dir, const std::string& to,
             int flags) override {
    return ErrnoOf(::linkat(from_dir, from.c_str(), to_dir, to.c_str(), flags));
  }

  int MkdirAt(int dir_fd, const std::string& path, mode_t mode) override {
    return ErrnoOf(::mkdirat(dir_fd, path.c_str(), mode));
  }

  int UnlinkAt(int dir_fd, const std::string& path, int flags) override {
    return ErrnoOf(::unlinkat(dir_fd, path.c_str(), flags));
  }

  int Close(UniqueFd& fd) override { return ErrnoOf(fd.Close()); }
};

}  // namespace

std::shared_ptr<FileSystem> RealFileSystem() {
  // Built on the first call; C++ makes that initialisation safe when threads race to it.
  static const std::shared_ptr<FileSystem> real = std::make_shared<SystemFileSystem>();
  return real;
}

}  // namespace qel::fs
