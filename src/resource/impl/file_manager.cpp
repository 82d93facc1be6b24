#include "resource/impl/file_manager.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "log/service_log.h"
#include "sys/fd_io.h"
#include "sys/system_error_text.h"
#include "text/paths.h"

namespace qel::resource {
namespace {

void LogError(std::string_view text) {
  std::string message = "[error]  ";
  message.append(text);
  log::Print(message);
}

void LogSystemError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(SystemErrorText(err));
  LogError(text);
}

bool IsKeptInLink(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

std::string ParentOf(const std::string& file) {
  size_t slash = file.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return file.substr(0, slash);
}

std::string BaseOf(const std::string& file, const std::string& parent) {
  return file.substr(parent.empty() ? 0 : parent.size() + (parent == "/" ? 0 : 1));
}

constexpr std::string_view kSettingsFile = ".env";

}  // namespace

std::optional<std::string> ResolveStorePath(std::string_view root, std::string_view store_path) {
  if (store_path.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> kept;
  size_t i = 0;
  while (i <= store_path.size()) {
    size_t j = store_path.find('/', i);
    if (j == std::string_view::npos) j = store_path.size();
    std::string_view e = store_path.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.push_back(e);
  }
  std::string joined;
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k) joined.push_back('/');
    joined.append(kept[k]);
  }
  if (root.empty()) return joined.empty() ? std::string(".") : joined;
  std::string full(root);
  if (!joined.empty()) full.append("/").append(joined);
  return CleanPath(full);
}

fileManager::fileManager(std::shared_ptr<cache::Manager> cache, std::string root,
                         std::string service_dir, SmallFileCache::Limits small_files,
                         bool follow_symlinks)
    : cache_(std::move(cache)),
      path_(std::move(root)),
      service_dir_(std::move(service_dir)),
      small_files_(small_files),
      follow_symlinks_(follow_symlinks) {
  struct stat st {};
  if (::stat(service_dir_.c_str(), &st) == 0) {
    service_dir_known_ = true;
    service_dir_device_ = st.st_dev;
    service_dir_inode_ = st.st_ino;
  }
}

bool fileManager::NamesSettingsFile(const std::string& file) const {
  const std::string dir = ParentOf(file);
  if (!service_dir_known_ || BaseOf(file, dir) != kSettingsFile) return false;
  struct stat st {};
  return ::stat(dir.empty() ? "." : dir.c_str(), &st) == 0 && st.st_dev == service_dir_device_ &&
         st.st_ino == service_dir_inode_;
}

bool fileManager::IsSettingsFile(const struct stat& st) const {
  if (!service_dir_known_) return false;
  struct stat settings {};
  const std::string path = service_dir_ + "/" + std::string(kSettingsFile);
  return ::stat(path.c_str(), &settings) == 0 && settings.st_dev == st.st_dev &&
         settings.st_ino == st.st_ino;
}

bool fileManager::IsServiceDir(int dir_fd) const {
  struct stat st {};
  return service_dir_known_ && ::fstat(dir_fd, &st) == 0 && st.st_dev == service_dir_device_ &&
         st.st_ino == service_dir_inode_;
}

int fileManager::OpenBeneath(int root_fd, const std::string& rel, int flags, mode_t mode) const {
  if (follow_symlinks_) return ::openat(root_fd, rel.c_str(), flags | O_CLOEXEC, mode);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // openat2 refuses a mode without a flag that creates.
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a rename elsewhere in the tree raced the lookup of a "..";
  // the kernel asks for a retry rather than risk a wrong answer.
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // The kernel refuses every absolute link beneath the root, also one
    // that names a place inside it, which operators make as often as
    // relative ones: those are resolved step by step instead.
    if (errno == EXDEV) return WalkBeneath(root_fd, rel, flags, mode);
    if (errno != EAGAIN || attempt == 16) return -1;
  }
}

namespace {

// Prepends the elements of `path` to `pending`.
void PushElements(std::deque<std::string>& pending, std::string_view path) {
  std::vector<std::string> elements;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) elements.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) pending.push_front(*it);
}

// `link` relative to `root` when it names `root` or a place below it.
std::optional<std::string_view> Below(std::string_view link, std::string_view root) {
  if (root.empty()) return std::nullopt;
  if (root == "/") return link.substr(1);
  if (link.substr(0, root.size()) != root) return std::nullopt;
  if (link.size() == root.size()) return std::string_view();
  if (link[root.size()] != '/') return std::nullopt;
  return link.substr(root.size() + 1);
}

}  // namespace

// Each element is opened without following links, from the folder reached
// so far; a link met on the way is read and its text taken apart in the
// folder that holds it, so ".." can never climb above the root's
// descriptor, and an absolute link counts only when it names the root (by
// its configured or its real path) or something below it. No name is looked
// up twice, so a swap in the tree meanwhile cannot lead elsewhere.
int fileManager::WalkBeneath(int root_fd, const std::string& rel, int flags, mode_t mode) const {
  std::vector<UniqueFd> folders;  // below the root, outermost first
  auto here = [&] { return folders.empty() ? root_fd : folders.back().get(); };
  std::deque<std::string> pending;
  PushElements(pending, rel);
  std::string configured_root, real_root;  // worked out at the first absolute link
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (folders.empty()) {
        errno = EXDEV;
        return -1;
      }
      folders.pop_back();
      continue;
    }
    UniqueFd step(::openat(here(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!step.valid()) {
      if (pending.empty() && errno == ENOENT && (flags & O_CREAT))
        return ::openat(here(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      return -1;
    }
    struct stat st {};
    if (::fstat(step.get(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      if (++links > 40) {
        errno = ELOOP;
        return -1;
      }
      std::string text(PATH_MAX, '\0');
      ssize_t n = ::readlinkat(step.get(), "", text.data(), text.size());
      if (n < 0) return -1;
      text.resize(static_cast<size_t>(n));
      if (!text.empty() && text.front() == '/') {
        if (configured_root.empty()) {
          configured_root = path_;
          if (configured_root.empty() || configured_root.front() != '/') {
            char cwd[PATH_MAX];
            if (::getcwd(cwd, sizeof cwd) == nullptr) return -1;
            configured_root = std::string(cwd) + "/" + configured_root;
          }
          configured_root = CleanPath(configured_root);
          char real[PATH_MAX];
          if (::realpath(configured_root.c_str(), real) != nullptr) real_root = real;
        }
        const std::string cleaned = CleanPath(text);
        auto below = Below(cleaned, configured_root);
        if (!below) below = Below(cleaned, real_root);
        if (!below) {
          errno = EXDEV;
          return -1;
        }
        folders.clear();
        PushElements(pending, *below);
      } else {
        PushElements(pending, text);
      }
      continue;
    }
    if (pending.empty()) {
      if (flags & O_PATH) return ::fcntl(step.get(), F_DUPFD_CLOEXEC, 0);
      // Opened again for real use, still without following: a link put in
      // its place meanwhile fails the request.
      return ::openat(here(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    }
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    folders.push_back(std::move(step));
  }
  // The path ends on a folder reached through "..", "." or a link.
  return ::openat(here(), ".", flags | O_CLOEXEC, mode);
}

UniqueFd fileManager::OpenRoot(bool create, int& err) {
  const std::string dir = path_.empty() ? "." : path_;
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  err = fd.valid() ? 0 : errno;
  if (fd.valid() || err != ENOENT || !create) return fd;
  // The root is the operator's choice, links and all: make it the plain way,
  // walking down from the top, each new folder synced into its parent.
  size_t pos = dir.front() == '/' ? 1 : 0;
  while (pos <= dir.size()) {
    size_t slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    const std::string prefix = dir.substr(0, slash);
    pos = slash + 1;
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), 0755) == 0) {
      const std::string parent = ParentOf(prefix);
      UniqueFd up(
          ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!up.valid() || ::fsync(up.get()) != 0) {
        err = errno;
        LogSystemError("mkdir", prefix, err);
        return {};
      }
      continue;
    }
    err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    LogSystemError("mkdir", prefix, err);
    return {};
  }
  fd = UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  err = fd.valid() ? 0 : errno;
  return fd;
}

namespace {

// The text for a failed open beneath the root: the kernel's cross-device
// error is how it says that a link led out of the root.
std::string OpenErrorText(int err) {
  if (err == EXDEV) return "leads out of the upload root";
  return SystemErrorText(err);
}

void LogOpenError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(OpenErrorText(err));
  LogError(text);
}

}  // namespace

namespace {

// The marks of the version of the file that `stored` holds.
void SetVersion(StoredFile& stored, const struct stat& st) {
  stored.modified_ns =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stored.inode = static_cast<std::uint64_t>(st.st_ino);
}

}  // namespace

Result<StoredFile> fileManager::Open(std::string_view path, std::uint64_t send_from_file) {
  auto file = ResolveStorePath(path_, path);
  if (!file) return Error{"path leads out of the upload root"};
  if (NamesSettingsFile(*file)) return Error{"path names the service's settings file"};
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
  timespec read_began{};
  ::clock_gettime(CLOCK_REALTIME, &read_began);
  int err = 0;
  UniqueFd root = OpenRoot(/*create=*/false, err);
  if (!root.valid()) return Error{"open " + *file + ": " + SystemErrorText(err)};
  const std::string rel = *ResolveStorePath("", path);
  stored.file = UniqueFd(OpenBeneath(root.get(), rel, O_RDONLY));
  if (!stored.file.valid()) return Error{"open " + *file + ": " + OpenErrorText(errno)};
  struct stat st {};
  if (::fstat(stored.file.get(), &st) != 0)
    return Error{"stat " + *file + ": " + SystemErrorText(errno)};
  if (S_ISDIR(st.st_mode)) return Error{"read " + *file + ": is a directory"};
  if (IsSettingsFile(st)) return Error{"path leads to the service's settings file"};
  // Files are replaced by rename, never rewritten in place, so the size read
  // here is the size of this file's content.
  stored.file_size = static_cast<std::uint64_t>(st.st_size);
  SetVersion(stored, st);
  if (stored.file_size >= send_from_file && S_ISREG(st.st_mode)) return stored;

  stored.bytes.resize(static_cast<size_t>(stored.file_size));
  size_t filled = 0;  // less than the size when the file was truncated meanwhile
  if (int read_err = ReadFull(stored.file.get(), stored.bytes.data(), stored.bytes.size(), filled))
    return Error{"read " + *file + ": " + SystemErrorText(read_err)};
  stored.bytes.resize(filled);
  stored.file.reset();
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
  auto file = ResolveStorePath(path_, path);
  if (!file || NamesSettingsFile(*file)) return std::nullopt;
  struct stat current {};
  if (::stat(file->c_str(), &current) != 0 || !small_files_.Fits(current)) return std::nullopt;
  return KeptCopy(*file, current);
}

std::optional<StoredFile> fileManager::KeptCopy(const std::string& file,
                                                const struct stat& current) {
  auto kept = small_files_.Find(file, current);
  if (!kept) return std::nullopt;
  StoredFile stored;
  stored.bytes = *kept;
  SetVersion(stored, current);
  return stored;
}

bool fileManager::PresignWithoutWaiting(std::string_view path, PresignCallback done) {
  done(Presign(Context{}, path));
  return true;
}

Result<std::string> fileManager::Download(const Context&, std::string_view path) {
  auto stored = Open(path, std::numeric_limits<std::uint64_t>::max());
  if (!stored) return stored.error();
  return std::move(stored->bytes);
}

Result<std::string> fileManager::Presign(const Context&, std::string_view path) {
  std::string link = "/get?path=";
  AppendPercentEncoded(link, path, IsKeptInLink);
  return link;
}

UniqueFd fileManager::MakeFolders(int root_fd, const Target& target, int& err) {
  const int dir_flags = O_RDONLY | O_DIRECTORY;
  UniqueFd dir(OpenBeneath(root_fd, target.parent, dir_flags));
  err = dir.valid() ? 0 : errno;
  if (dir.valid() || err != ENOENT) {
    if (err != 0) LogOpenError("mkdir", *ResolveStorePath(path_, target.parent), err);
    return dir;
  }
  // Walk down from the root, creating what is missing. Each prefix is looked
  // up from the root again, so links that stay inside it are followed.
  dir = UniqueFd(OpenBeneath(root_fd, ".", dir_flags));
  size_t pos = 0;
  while (dir.valid() && pos <= target.parent.size()) {
    size_t slash = target.parent.find('/', pos);
    if (slash == std::string::npos) slash = target.parent.size();
    const std::string name = target.parent.substr(pos, slash - pos);
    const std::string prefix = target.parent.substr(0, slash);
    pos = slash + 1;
    const std::string shown = *ResolveStorePath(path_, prefix);
    UniqueFd next(OpenBeneath(root_fd, prefix, dir_flags));
    if (!next.valid() && errno == ENOENT) {
      if (::mkdirat(dir.get(), name.c_str(), 0755) == 0) {
        if (::fsync(dir.get()) != 0) {
          err = errno;
          LogSystemError("mkdir", shown, err);
          return {};
        }
      } else if (errno != EEXIST) {
        err = errno;
        LogSystemError("mkdir", shown, err);
        return {};
      }
      // Made here (or by a concurrent save) in the folder just opened; a
      // link put in its place meanwhile is not followed.
      const int nofollow = follow_symlinks_ ? 0 : O_NOFOLLOW;
      next = UniqueFd(::openat(dir.get(), name.c_str(), dir_flags | nofollow | O_CLOEXEC));
    }
    if (!next.valid()) {
      err = errno == ELOOP && !follow_symlinks_ ? ENOTDIR : errno;
      LogOpenError("mkdir", shown, err);
      return {};
    }
    dir = std::move(next);
  }
  if (!dir.valid()) {
    err = errno;
    LogSystemError("mkdir", path_.empty() ? "." : path_, err);
  }
  return dir;
}

namespace {

// A name for a temporary file beside `base` in its folder: hidden, and
// unlike any stored name a client would choose.
std::string TempNameFor(const std::string& base) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(rng()));
  std::string temp = ".";
  temp.append(base.substr(0, 200)).append(suffix).append(".tmp");
  return temp;
}

// Splits a relative path into its folder ("." for the root) and its name.
void SplitRelative(const std::string& rel, std::string& parent, std::string& base) {
  size_t slash = rel.rfind('/');
  parent = slash == std::string::npos ? "." : rel.substr(0, slash);
  base = slash == std::string::npos ? rel : rel.substr(slash + 1);
}

}  // namespace

UploadOutcome fileManager::CheckTarget(int root_fd, int dir_fd, const Target& target,
                                       struct stat& existing, bool& exists) {
  auto refuse = [&] {
    LogError("store path \"" + target.rel + "\" leads to the service's settings file");
    return UploadOutcome::kRefusedPath;
  };
  // The folder actually opened decides, whatever its name was a moment ago.
  if (target.base == kSettingsFile && IsServiceDir(dir_fd)) return refuse();
  // What the name leads to, followed within the root: a link to a file
  // keeps that file's bits; a link out of the root (or a dangling one) is
  // replaced like any name, never written through, and gets the bits of a
  // new file.
  UniqueFd named(OpenBeneath(root_fd, target.rel, O_PATH));
  exists = named.valid() && ::fstat(named.get(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) {
    LogSystemError("open", target.file, EISDIR);
    return UploadOutcome::kFailed;
  }
  if (exists && IsSettingsFile(existing)) return refuse();
  return UploadOutcome::kAccepted;
}

bool fileManager::Replace(UniqueFd fd, int dir_fd, const std::string& temp, const Target& target,
                          const struct stat* existing) {
  auto fail = [&](std::string_view op, int err) {
    ::unlinkat(dir_fd, temp.c_str(), 0);
    LogSystemError(op, target.file, err);
    return false;
  };
  if (existing) {
    ::fchmod(fd.get(), existing->st_mode & 07777);
    if (::fchown(fd.get(), existing->st_uid, existing->st_gid) != 0) {
      // Only a privileged process may give the file away; the bits still hold.
    }
  }
  if (::fdatasync(fd.get()) != 0) return fail("write", errno);
  if (fd.Close() != 0) return fail("close", errno);
  if (::renameat(dir_fd, temp.c_str(), dir_fd, target.base.c_str()) != 0)
    return fail("rename", errno);
  small_files_.Forget(target.file);
  // The new name is durable only once the folder is.
  if (::fsync(dir_fd) != 0) {
    LogSystemError("write", target.file, errno);
    return false;
  }
  return true;
}

UploadOutcome fileManager::WriteFile(int root_fd, int dir_fd, const Target& target,
                                     std::string_view bytes) {
  struct stat existing {};
  bool exists = false;
  if (auto checked = CheckTarget(root_fd, dir_fd, target, existing, exists);
      checked != UploadOutcome::kAccepted)
    return checked;
  std::string temp;
  int raw = -1;
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    temp = TempNameFor(target.base);
    raw = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) {
    LogSystemError("open", target.file, errno);
    return UploadOutcome::kFailed;
  }
  UniqueFd fd(raw);
  if (int err = WriteAll(fd.get(), bytes)) {
    ::unlinkat(dir_fd, temp.c_str(), 0);
    LogSystemError("write", target.file, err);
    return UploadOutcome::kFailed;
  }
  return Replace(std::move(fd), dir_fd, temp, target, exists ? &existing : nullptr)
             ? UploadOutcome::kAccepted
             : UploadOutcome::kFailed;
}

std::optional<fileManager::Target> fileManager::TargetOf(std::string_view path) {
  auto file = ResolveStorePath(path_, path);
  const std::string shown(path);
  if (!file) {
    LogError("store path \"" + shown + "\"" +
             (path.find('\0') != std::string_view::npos ? " holds a NUL byte"
                                                        : " leads out of the upload root"));
    return std::nullopt;
  }
  if (NamesSettingsFile(*file)) {
    LogError("store path \"" + shown + "\" leads to the service's settings file");
    return std::nullopt;
  }
  Target target;
  target.file = std::move(*file);
  target.rel = *ResolveStorePath("", path);
  SplitRelative(target.rel, target.parent, target.base);
  return target;
}

UploadOutcome fileManager::Upload(UploadRequest request) {
  auto target = TargetOf(request.Path);
  if (!target) return UploadOutcome::kRefusedPath;
  if (target->rel == ".") {
    LogSystemError("open", target->file, EISDIR);
    return UploadOutcome::kFailed;
  }
  int err = 0;
  UniqueFd root = OpenRoot(/*create=*/true, err);
  UniqueFd dir;
  if (root.valid()) dir = MakeFolders(root.get(), *target, err);
  if (!dir.valid()) {
    LogOpenError("open", target->file, err);
    return UploadOutcome::kFailed;
  }
  static const std::string kEmpty;
  const UploadOutcome written =
      WriteFile(root.get(), dir.get(), *target, request.Buffer ? *request.Buffer : kEmpty);
  small_files_.Forget(target->file);
  return written;
}

// The bytes go into an unnamed file in the upload root as they come (a
// hidden named one where the file system has no unnamed files), and the
// kernel is asked to start writing them to disk as they come, so that the
// final fdatasync has little left to wait for. Commit gives the file its
// name beside the target and renames it over the target, as a whole save does.
class fileManager::Stream final : public UploadStream {
 public:
  explicit Stream(fileManager& store) : store_(store) {
    int err = 0;
    root_ = store.OpenRoot(/*create=*/false, err);
    if (root_.valid()) {
      fd_ = UniqueFd(::openat(root_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
      if (fd_.valid()) return;
      for (int attempt = 0; attempt < 16 && !fd_.valid(); ++attempt) {
        named_ = TempNameFor("upload");
        fd_ = UniqueFd(
            ::openat(root_.get(), named_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!fd_.valid() && errno != EEXIST) break;
      }
      err = errno;
    }
    if (!fd_.valid()) {
      LogSystemError("open", store.path_.empty() ? "." : store.path_, err);
      named_.clear();
      failed_ = true;
    }
  }

  ~Stream() override {
    Unmap();
    if (!named_.empty()) ::unlinkat(root_.get(), named_.c_str(), 0);
  }

  bool Append(std::string_view bytes) override {
    Unmap();
    if (failed_) return false;
    if (int err = WriteAll(fd_.get(), bytes)) return Fail("write", err);
    size_ += bytes.size();
    // Start the disk writes of what has piled up; they need not finish now.
    if (size_ - flushed_ >= kWriteBehindBytes) {
      ::sync_file_range(fd_.get(), static_cast<off_t>(flushed_),
                        static_cast<off_t>(size_ - flushed_), SYNC_FILE_RANGE_WRITE);
      flushed_ = size_;
    }
    return true;
  }

  bool Restart() override {
    Unmap();
    if (failed_) return false;
    if (::ftruncate(fd_.get(), 0) != 0) return Fail("truncate", errno);
    if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return Fail("seek", errno);
    size_ = flushed_ = 0;
    return true;
  }

  Result<std::string_view> View() override {
    if (failed_) return Error{"the upload could not be written"};
    if (size_ == 0) return std::string_view();
    if (!mapped_) {
      void* at = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED | MAP_POPULATE, fd_.get(), 0);
      if (at == MAP_FAILED) return Error{"map the upload: " + SystemErrorText(errno)};
      mapped_ = static_cast<const char*>(at);
      mapped_size_ = size_;
    }
    return std::string_view(mapped_, mapped_size_);
  }

  UploadOutcome Commit(std::string_view path) override {
    Unmap();
    auto target = store_.TargetOf(path);
    if (!target) return UploadOutcome::kRefusedPath;
    if (failed_) return UploadOutcome::kFailed;
    if (target->rel == ".") {
      LogSystemError("open", target->file, EISDIR);
      return UploadOutcome::kFailed;
    }
    int err = 0;
    UniqueFd dir = store_.MakeFolders(root_.get(), *target, err);
    if (!dir.valid()) {
      LogOpenError("open", target->file, err);
      return UploadOutcome::kFailed;
    }
    struct stat existing {};
    bool exists = false;
    if (auto checked = store_.CheckTarget(root_.get(), dir.get(), *target, existing, exists);
        checked != UploadOutcome::kAccepted)
      return checked;
    const struct stat* replaced = exists ? &existing : nullptr;
    std::string temp;
    if (named_.empty()) {
      // Name the unnamed file beside the target: a hard link by its
      // /proc/self/fd entry, which needs no privilege.
      const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
      err = EEXIST;
      for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
        temp = TempNameFor(target->base);
        err = ::linkat(AT_FDCWD, self.c_str(), dir.get(), temp.c_str(), AT_SYMLINK_FOLLOW) == 0
                  ? 0
                  : errno;
      }
      if (err != 0) return CopyInstead(dir.get(), *target, err);
    } else {
      temp = TempNameFor(target->base);
      if (::renameat(root_.get(), named_.c_str(), dir.get(), temp.c_str()) != 0)
        return CopyInstead(dir.get(), *target, errno);
      named_.clear();
    }
    return store_.Replace(std::move(fd_), dir.get(), temp, *target, replaced)
               ? UploadOutcome::kAccepted
               : UploadOutcome::kFailed;
  }

 private:
  // Large enough that the source of a save that scales (read back, then
  // dropped) is seldom written to disk at all.
  static constexpr std::size_t kWriteBehindBytes = 8 << 20;

  void Unmap() {
    if (mapped_) ::munmap(const_cast<char*>(mapped_), mapped_size_);
    mapped_ = nullptr;
  }

  bool Fail(std::string_view op, int err) {
    LogSystemError(op, "upload", err);
    failed_ = true;
    return false;
  }

  // The target lies on another file system than the upload root (or the
  // system cannot name the file there): store a copy the usual way.
  UploadOutcome CopyInstead(int dir_fd, const Target& target, int err) {
    if (err != EXDEV && err != ENOENT && err != EPERM && err != EOPNOTSUPP) {
      LogSystemError("link", target.file, err);
      return UploadOutcome::kFailed;
    }
    auto bytes = View();
    if (!bytes) {
      LogError(bytes.error().message);
      return UploadOutcome::kFailed;
    }
    const UploadOutcome written = store_.WriteFile(root_.get(), dir_fd, target, *bytes);
    Unmap();
    return written;
  }

  fileManager& store_;
  UniqueFd root_;  // the upload root, as it was when the stream began
  UniqueFd fd_;
  std::string named_;  // the temporary file's name in the root, when it has one
  std::size_t size_ = 0;
  std::size_t flushed_ = 0;       // bytes whose disk writes have been started
  const char* mapped_ = nullptr;  // the file mapped for View
  std::size_t mapped_size_ = 0;
  bool failed_ = false;
};

std::unique_ptr<UploadStream> fileManager::BeginUpload() {
  return std::make_unique<Stream>(*this);
}

std::shared_ptr<Manager> newLocalFolder(std::shared_ptr<cache::Manager> cacheManager,
                                        std::chrono::nanoseconds /*expiration*/,
                                        LocalFolderOptions options) {
  std::string root = std::move(options.root);
  if (root.empty()) {
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr && errno == ERANGE)
      buf.resize(buf.size() * 2);
    root = buf[0] ? std::string(buf.data()) : std::string();
  }
  auto store = std::make_shared<fileManager>(std::move(cacheManager), root, ".",
                                             SmallFileCache::Limits{}, options.follow_symlinks);
  struct stat root_st {
  }, here{}, settings{};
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
