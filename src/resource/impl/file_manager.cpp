/*
 * Reads and saves files below one upload root. A read resolves the store path, stats the name and
 * answers from the small-file cache when the marks still match; otherwise it opens the file
 * beneath the root's descriptor, then either reads it into memory or hands back the open file for
 * sending. A save goes by descriptor from the root to the target's folder, writes there and drops
 * the cached copy. The factory at the end settles an empty root before it builds the store.
 */
#include "resource/impl/file_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "log/service_log.h"
#include "resource/impl/atomic_file.h"
#include "resource/impl/local_upload_stream.h"
#include "resource/impl/store_log.h"
#include "sys/fd_io.h"
#include "sys/file_time.h"
#include "sys/system_error_text.h"
#include "text/paths.h"

namespace qel::resource {
namespace {

// Bytes outside these ASCII ranges, UTF-8 ones included, get encoded, and so do '&', '#' and '%',
// which would otherwise end or garble the query value. '/' stays, so folders remain readable.
bool IsKeptInLink(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

// The marks of the version of the file that `stored` holds.
void SetVersion(StoredFile& stored, const struct stat& st) {
  // Kept and freshly read answers both pass through here, so one version of a file reports the
  // same time either way.
  stored.modified_ns = NanosecondsSinceEpoch(st.st_mtim);
}

}  // namespace

fileManager::fileManager(std::shared_ptr<cache::Manager> cache, std::string root,
                         std::string service_dir, SmallFileCache::Limits small_files,
                         bool follow_symlinks, std::shared_ptr<fs::FileSystem> fs)
    : cache_(std::move(cache)),
      root_(std::move(root), std::move(service_dir), follow_symlinks, std::move(fs)),
      small_files_(small_files) {}

Result<StoredFile> fileManager::Open(std::string_view path, std::uint64_t send_from_file) {
  auto file = ResolveStorePath(root_.path(), path);
  if (!file) return Error{"path leads out of the upload root"};
  if (root_.NamesSettingsFile(*file)) return Error{"path names the service's settings file"};
  StoredFile stored;
  // A file served before and unchanged since costs this one stat. The kept
  // bytes were read through the root's descriptor and passed the
  // settings-file check below, and no inode becomes another file without
  // its change time moving: whatever way the name leads now, the same marks
  // mean the same bytes.
  struct stat current {};
  if (::stat(file->c_str(), &current) != 0)
    return Error{"open " + *file + ": " + SystemErrorText(errno)};
  const bool small = small_files_.Fits(current);
  if (small) {
    if (auto kept = KeptCopy(*file, current)) return std::move(*kept);
  }
  // Taken before the open, so the time given to Offer precedes the whole read.
  timespec read_began{};
  ::clock_gettime(CLOCK_REALTIME, &read_began);
  fs::Opened root = root_.OpenRoot(/*create=*/false);
  if (!root) return Error{"open " + *file + ": " + SystemErrorText(root.err)};
  // The path relative to the root, as OpenBeneath starts from the root's descriptor. The
  // dereference relies on the same path having resolved above.
  const std::string rel = *ResolveStorePath("", path);
  fs::Opened opened = root_.OpenBeneath(root.fd.get(), rel, O_RDONLY);
  if (!opened) return Error{"open " + *file + ": " + OpenErrorText(opened.err)};
  stored.file = std::move(opened.fd);
  struct stat st {};
  // The name may have been replaced since the first stat, so size, time and the checks below come
  // from the opened file itself.
  if (::fstat(stored.file.get(), &st) != 0)
    return Error{"stat " + *file + ": " + SystemErrorText(errno)};
  // A read-only open of a directory succeeds, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) return Error{"read " + *file + ": is a directory"};
  if (root_.IsSettingsFile(st)) return Error{"path leads to the service's settings file"};
  // Files are replaced by rename, never rewritten in place, so the size read
  // here is the size of this file's content.
  stored.file_size = static_cast<std::uint64_t>(st.st_size);
  SetVersion(stored, st);
  // With Fetch's limit, a regular file of 262144 bytes returns here open and with no bytes; one of
  // 262143 is read below.
  if (stored.file_size >= send_from_file && S_ISREG(st.st_mode)) return stored;

  stored.bytes.resize(static_cast<size_t>(stored.file_size));
  size_t filled = 0;  // less than the size when the file was truncated meanwhile
  if (int read_err = ReadFull(stored.file.get(), stored.bytes.data(), stored.bytes.size(), filled))
    return Error{"read " + *file + ": " + SystemErrorText(read_err)};
  stored.bytes.resize(filled);
  stored.file.reset();
  // A short read is not offered, since its bytes would not match the size in `st`.
  if (small && filled == stored.file_size)
    small_files_.Offer(*file, st, read_began, std::make_shared<const std::string>(stored.bytes));
  stored.file_size = 0;
  return stored;
}

Result<StoredFile> fileManager::Fetch(const Context&, std::string_view path) {
  return Open(path, kSendFromFileBytes);
}

std::optional<StoredFile> fileManager::FetchWithoutBlocking(std::string_view path) {
  // A stat on the loop, as the cached answer costs anyway: the kept bytes of
  // a file shown unchanged. Anything else is Fetch's, off the loop.
  auto file = ResolveStorePath(root_.path(), path);
  // An empty result covers refusals as well; Fetch repeats the check and gives the error text.
  if (!file || root_.NamesSettingsFile(*file)) return std::nullopt;
  struct stat current {};
  if (::stat(file->c_str(), &current) != 0 || !small_files_.Fits(current)) return std::nullopt;
  return KeptCopy(*file, current);
}

std::optional<StoredFile> fileManager::KeptCopy(const std::string& file,
                                                const struct stat& current) {
  auto kept = small_files_.Find(file, current);
  if (!kept) return std::nullopt;
  StoredFile stored;
  // A copy, because Download moves the bytes out of its result and the cache must keep its own.
  stored.bytes = *kept;
  SetVersion(stored, current);
  return stored;
}

bool fileManager::PresignWithoutWaiting(std::string_view path, PresignCallback done) {
  // The callback runs before this returns, on the caller's thread.
  done(Presign(Context{}, path));
  return true;
}

Result<std::string> fileManager::Download(const Context&, std::string_view path) {
  // No file size reaches this limit, so the content comes back as bytes, never as an open file.
  auto stored = Open(path, std::numeric_limits<std::uint64_t>::max());
  if (!stored) return stored.error();
  return std::move(stored->bytes);
}

Result<std::string> fileManager::Presign(const Context&, std::string_view path) {
  // Built from the path alone without a look at the disk, so a missing file gets a link too: "a
  // b/c&d.png" gives "/get?path=a%20b/c%26d.png".
  std::string link = "/get?path=";
  AppendPercentEncoded(link, path, IsKeptInLink);
  return link;
}

UploadOutcome fileManager::Upload(UploadRequest request) {
  auto target = root_.TargetOf(request.Path);
  if (!target) return UploadOutcome::kRefusedPath;
  // Saves may create the root; reads pass false and leave the disk as it is.
  fs::Opened root = root_.OpenRoot(/*create=*/true);
  if (!root) {
    LogOpenError("open", target->file, root.err);
    return UploadOutcome::kFailed;
  }
  fs::Opened dir = root_.MakeFolders(root.fd.get(), *target);
  if (!dir) {
    LogOpenError("open", target->file, dir.err);
    return OutcomeOfFolderError(dir.err);
  }
  static const std::string kEmpty;
  // A request without a buffer saves an empty file.
  const UploadOutcome written = WriteFileAtomically(root_, root.fd.get(), dir.fd.get(), *target,
                                                    request.Buffer ? *request.Buffer : kEmpty);
  // Done after the write, so an old copy cached meanwhile goes too, and whatever the outcome,
  // since a failure after the rename has already replaced the file.
  small_files_.Forget(target->file);
  return written;
}

std::unique_ptr<UploadStream> fileManager::BeginUpload() {
  return std::make_unique<LocalUploadStream>(root_, small_files_);
}

std::shared_ptr<Manager> newLocalFolder(std::shared_ptr<cache::Manager> cacheManager,
                                        std::chrono::nanoseconds /*expiration*/,
                                        LocalFolderOptions options) {
  std::string root = std::move(options.root);
  if (root.empty()) {
    std::vector<char> buf(4096);
    // ERANGE means the path did not fit, so the buffer doubles from 4096 to 8192 and on; another
    // error ends the loop.
    while (::getcwd(buf.data(), buf.size()) == nullptr && errno == ERANGE)
      buf.resize(buf.size() * 2);
    root = buf[0] ? std::string(buf.data()) : std::string();
  }
  // `root` is copied, not moved, as the stat below still needs it.
  auto store = std::make_shared<fileManager>(std::move(cacheManager), root, ".",
                                             SmallFileCache::Limits{}, options.follow_symlinks);
  struct stat root_st {
  }, here{}, settings{};
  // Device and inode are compared instead of names, so "./" or a link to the working directory
  // counts as well. A stat that fails, as for a root not yet created, just means no warning.
  if (::stat(root.empty() ? "." : root.c_str(), &root_st) == 0 && ::stat(".", &here) == 0 &&
      root_st.st_dev == here.st_dev && root_st.st_ino == here.st_ino &&
      ::stat(".env", &settings) == 0) {
    log::Print(
        "[warning]  the upload root is the working directory, which holds the service's .env: "
        "store paths never read or write it, but set UPLOAD_PATH to keep uploads apart");
  }
  return store;
}

}  // namespace qel::resource
