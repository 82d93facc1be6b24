#include "resource/impl/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <utility>

#include "resource/impl/store_log.h"

namespace qel::resource {
namespace {

// Stamps the file open as `fd` (see PlaceFile); an errno, or 0.
int StampLaterThan(int fd, const struct stat* replaced) {
  // The file system stamps writes from a clock that moves in ticks of a few
  // milliseconds: a save right after another, of the same size, would carry
  // the time of the file it replaces, and the two versions would share their
  // entity tag. The fine clock tells apart even two saves racing for one
  // path; stepping past the replaced file's time keeps a path's versions
  // apart when the clock was set back or an outside writer set a later time.
  timespec stamp{};
  ::clock_gettime(CLOCK_REALTIME, &stamp);
  if (replaced) {
    const timespec& old = replaced->st_mtim;
    if (stamp.tv_sec < old.tv_sec || (stamp.tv_sec == old.tv_sec && stamp.tv_nsec <= old.tv_nsec)) {
      stamp = old;
      if (++stamp.tv_nsec == 1000000000) {
        stamp.tv_nsec = 0;
        ++stamp.tv_sec;
      }
    }
  }
  const timespec times[2] = {{0, UTIME_OMIT}, stamp};
  return ::futimens(fd, times) == 0 ? 0 : errno;
}

}  // namespace

std::string TempNameFor(const std::string& base) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(rng()));
  std::string temp = ".";
  // At most 1 + 200 + 17 + 4 = 222 bytes, which fits the usual 255-byte limit for a name even when
  // base is longer than 200.
  temp.append(base.substr(0, 200)).append(suffix).append(".tmp");
  return temp;
}

bool PlaceFile(fs::FileSystem& fs, UniqueFd fd, int dir_fd, const std::string& temp,
               const StoreTarget& target, const struct stat* existing) {
  auto fail = [&](std::string_view op, int err) {
    (void)fs.UnlinkAt(dir_fd, temp, 0);
    LogSystemError(op, target.file, err);
    return false;
  };
  if (existing) {
    ::fchmod(fd.get(), existing->st_mode & 07777);
    if (::fchown(fd.get(), existing->st_uid, existing->st_gid) != 0) {
      // Only a privileged process may give the file away; the bits still hold.
    }
  }
  if (int err = StampLaterThan(fd.get(), existing)) return fail("write", err);
  if (int err = fs.DataSync(fd.get())) return fail("write", err);
  if (int err = fs.Close(fd)) return fail("close", err);
  // Placing the file is part of opening it, as far as anyone reading the
  // log is concerned.
  if (int err = fs.RenameAt(dir_fd, temp, dir_fd, target.base)) return fail("open", err);
  // The new name is durable only once the folder is.
  if (int err = fs.Sync(dir_fd)) {
    LogSystemError("write", target.file, err);
    return false;
  }
  return true;
}

UploadOutcome WriteFileAtomically(const StoreRoot& root, int root_fd, int dir_fd,
                                  const StoreTarget& target, std::string_view bytes) {
  struct stat existing {};
  bool exists = false;
  if (auto checked = root.CheckTarget(root_fd, dir_fd, target, existing, exists);
      checked != UploadOutcome::kAccepted)
    return checked;
  fs::FileSystem& fs = root.fs();
  std::string temp;
  fs::Opened file;
  // O_EXCL refuses a name already in use, and just that case is tried again, with a new name.
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    temp = TempNameFor(target.base);
    file = fs.OpenAt(dir_fd, temp, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!file && file.err != EEXIST) break;
  }
  if (!file) {
    LogSystemError("open", target.file, file.err);
    return UploadOutcome::kFailed;
  }
  if (int err = fs.Write(file.fd.get(), bytes)) {
    (void)fs.UnlinkAt(dir_fd, temp, 0);
    LogSystemError("write", target.file, err);
    return UploadOutcome::kFailed;
  }
  return PlaceFile(fs, std::move(file.fd), dir_fd, temp, target, exists ? &existing : nullptr)
             ? UploadOutcome::kAccepted
             : UploadOutcome::kFailed;
}

}  // namespace qel::resource
