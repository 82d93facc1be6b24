/*
 * Collects an upload in a temporary file, lets it be read back through a memory mapping, and at
 * the end moves that file to its target path. The constructor opens the file, Append and Restart
 * change it, and Commit resolves the path and leaves the placing to Place, which falls back to
 * CopyInstead. A failure in the constructor, Append or Restart sticks: later calls return it or
 * refuse to commit. Append, Restart and Commit drop the mapping first, so text from View is valid
 * only until the next of them.
 */
#include "resource/impl/local_upload_stream.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "resource/impl/atomic_file.h"
#include "resource/impl/store_log.h"
#include "sys/system_error_text.h"

namespace qel::resource {

LocalUploadStream::LocalUploadStream(const StoreRoot& root, SmallFileCache& small_files)
    : root_(root), small_files_(small_files) {
  fs::FileSystem& fs = root_.fs();
  fs::Opened dir = root_.OpenRoot(/*create=*/false);
  int err = dir.err;
  if (dir) {
    root_fd_ = std::move(dir.fd);
    fs::Opened file = fs.OpenAt(root_fd_.get(), ".", O_TMPFILE | O_RDWR, 0644);
    // Entered only if the unnamed open failed, whatever the reason. A name already taken gets
    // another try, up to 16; other errors end the loop.
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
      named_ = TempNameFor("upload");
      file = fs.OpenAt(root_fd_.get(), named_, O_RDWR | O_CREAT | O_EXCL, 0644);
      if (!file && file.err != EEXIST) break;
    }
    err = file.err;
    fd_ = std::move(file.fd);
  }
  if (!fd_.valid()) {
    (void)Fail("open", root_.shown(), err);
    // named_ may hold a name whose creation failed; left set, the destructor would unlink a file
    // this stream never made.
    named_.clear();
  }
}

LocalUploadStream::~LocalUploadStream() {
  Unmap();
  if (!named_.empty()) (void)root_.fs().UnlinkAt(root_fd_.get(), named_, 0);
}

Status LocalUploadStream::Append(std::string_view bytes) {
  Unmap();
  if (failed_) return failure_;
  if (int err = root_.fs().Write(fd_.get(), bytes)) return Fail("write", "upload", err);
  size_ += bytes.size();
  // Start the disk writes of what has piled up; they need not finish now.
  if (size_ - flushed_ >= kWriteBehindBytes) {
    ::sync_file_range(fd_.get(), static_cast<off_t>(flushed_), static_cast<off_t>(size_ - flushed_),
                      SYNC_FILE_RANGE_WRITE);
    // With appends of 3 MiB, the third makes 9 MiB pending, over the 8 MiB threshold: bytes 0 to 9
    // MiB are started, and the next range begins at 9 MiB.
    flushed_ = size_;
  }
  return Status::Ok();
}

Status LocalUploadStream::Restart() {
  Unmap();
  if (failed_) return failure_;
  if (::ftruncate(fd_.get(), 0) != 0) return Fail("truncate", "upload", errno);
  // Truncating leaves the file offset where it was; without the seek the next write would leave a
  // hole of zeros at the front.
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return Fail("seek", "upload", errno);
  size_ = flushed_ = 0;
  return Status::Ok();
}

Result<std::string_view> LocalUploadStream::View() {
  if (failed_) return failure_;
  // mmap rejects a length of zero, so an empty upload is answered without one.
  if (size_ == 0) return std::string_view();
  if (!mapped_) {
    void* at = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED | MAP_POPULATE, fd_.get(), 0);
    if (at == MAP_FAILED) return Error{"map the upload: " + SystemErrorText(errno)};
    mapped_ = static_cast<const char*>(at);
    mapped_size_ = size_;
  }
  return std::string_view(mapped_, mapped_size_);
}

UploadOutcome LocalUploadStream::Commit(std::string_view path) {
  Unmap();
  auto target = root_.TargetOf(path);
  if (!target) return UploadOutcome::kRefusedPath;
  if (failed_) return UploadOutcome::kFailed;
  const UploadOutcome placed = Place(*target);
  // Runs after the placing, and even when that failed, so an entry read before the replacement
  // does not outlive it.
  small_files_.Forget(target->file);
  return placed;
}

UploadOutcome LocalUploadStream::Place(const StoreTarget& target) {
  fs::FileSystem& fs = root_.fs();
  fs::Opened dir = root_.MakeFolders(root_fd_.get(), target);
  if (!dir) {
    LogOpenError("open", target.file, dir.err);
    return OutcomeOfFolderError(dir.err);
  }
  struct stat existing {};
  bool exists = false;
  if (auto checked = root_.CheckTarget(root_fd_.get(), dir.fd.get(), target, existing, exists);
      checked != UploadOutcome::kAccepted)
    return checked;
  const struct stat* replaced = exists ? &existing : nullptr;
  std::string temp;
  if (named_.empty()) {
    // Name the unnamed file beside the target: a hard link by its
    // /proc/self/fd entry, which needs no privilege.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    // Starts as EEXIST only to enter the loop.
    int err = EEXIST;
    for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
      temp = TempNameFor(target.base);
      err = fs.LinkAt(AT_FDCWD, self, dir.fd.get(), temp, AT_SYMLINK_FOLLOW);
    }
    if (err != 0) return CopyInstead(dir.fd.get(), target, err);
  } else {
    temp = TempNameFor(target.base);
    if (int err = fs.RenameAt(root_fd_.get(), named_, dir.fd.get(), temp))
      return CopyInstead(dir.fd.get(), target, err);
    // The old name is gone, so the destructor has nothing to unlink. When the rename fails, named_
    // stays set and the destructor removes the file.
    named_.clear();
  }
  // Gives up fd_, so the stream cannot be used again afterwards.
  return PlaceFile(fs, std::move(fd_), dir.fd.get(), temp, target, replaced)
             ? UploadOutcome::kAccepted
             : UploadOutcome::kFailed;
}

void LocalUploadStream::Unmap() {
  if (mapped_) ::munmap(const_cast<char*>(mapped_), mapped_size_);
  mapped_ = nullptr;
}

Status LocalUploadStream::Fail(std::string_view op, std::string_view what, int err) {
  LogSystemError(op, what, err);
  failed_ = true;
  failure_ = Error{std::string(op) + " " + std::string(what) + ": " + SystemErrorText(err),
                   ErrorCode::kIOError};
  return failure_;
}

UploadOutcome LocalUploadStream::CopyInstead(int dir_fd, const StoreTarget& target, int err) {
  // Only these errors lead to a copy; for instance, EEXIST after 16 taken names fails the commit.
  if (err != EXDEV && err != ENOENT && err != EPERM && err != EOPNOTSUPP) {
    LogSystemError("open", target.file, err);
    return UploadOutcome::kFailed;
  }
  auto bytes = View();
  if (!bytes) {
    LogStoreError(bytes.error().message);
    return UploadOutcome::kFailed;
  }
  const UploadOutcome written = WriteFileAtomically(root_, root_fd_.get(), dir_fd, target, *bytes);
  Unmap();
  return written;
}

}  // namespace qel::resource
