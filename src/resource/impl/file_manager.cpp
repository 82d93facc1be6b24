#include "resource/impl/file_manager.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
                         std::string service_dir, SmallFileCache::Limits small_files)
    : cache_(std::move(cache)),
      path_(std::move(root)),
      service_dir_(std::move(service_dir)),
      small_files_(small_files) {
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

Result<StoredFile> fileManager::Open(std::string_view path, std::uint64_t send_from_file) {
  auto file = ResolveStorePath(path_, path);
  if (!file) return Error{"path leads out of the upload root"};
  if (NamesSettingsFile(*file)) return Error{"path names the service's settings file"};
  StoredFile stored;
  // A file served before and unchanged since costs this one stat. The kept
  // bytes passed the settings-file check below when they were read, and no
  // inode becomes that file without its change time moving.
  struct stat current {};
  if (::stat(file->c_str(), &current) != 0)
    return Error{"open " + *file + ": " + SystemErrorText(errno)};
  const bool small = small_files_.Fits(current);
  if (small) {
    if (auto kept = small_files_.Find(*file, current)) {
      stored.bytes = *kept;
      return stored;
    }
  }
  timespec read_began{};
  ::clock_gettime(CLOCK_REALTIME, &read_began);
  stored.file = UniqueFd(::open(file->c_str(), O_RDONLY | O_CLOEXEC));
  if (!stored.file.valid()) return Error{"open " + *file + ": " + SystemErrorText(errno)};
  struct stat st {};
  if (::fstat(stored.file.get(), &st) != 0)
    return Error{"stat " + *file + ": " + SystemErrorText(errno)};
  if (S_ISDIR(st.st_mode)) return Error{"read " + *file + ": is a directory"};
  if (IsSettingsFile(st)) return Error{"path leads to the service's settings file"};
  // Files are replaced by rename, never rewritten in place, so the size read
  // here is the size of this file's content.
  stored.file_size = static_cast<std::uint64_t>(st.st_size);
  if (stored.file_size >= send_from_file && S_ISREG(st.st_mode)) return stored;

  stored.bytes.resize(static_cast<size_t>(stored.file_size));
  size_t filled = 0;  // less than the size when the file was truncated meanwhile
  if (int err = ReadFull(stored.file.get(), stored.bytes.data(), stored.bytes.size(), filled))
    return Error{"read " + *file + ": " + SystemErrorText(err)};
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
  auto kept = small_files_.Find(*file, current);
  if (!kept) return std::nullopt;
  StoredFile stored;
  stored.bytes = *kept;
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

bool fileManager::createFolder(const std::string& dir) {
  if (dir.empty()) return true;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    LogSystemError("mkdir", dir, ENOTDIR);
    return false;
  }
  // Walk down from the top, creating what is missing.
  size_t pos = dir.front() == '/' ? 1 : 0;
  while (pos <= dir.size()) {
    size_t slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    std::string prefix = dir.substr(0, slash);
    pos = slash + 1;
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), 0755) == 0) continue;
    int err = errno;
    if (err == EEXIST) {
      if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      LogSystemError("mkdir", prefix, ENOTDIR);
      return false;
    }
    LogSystemError("mkdir", prefix, err);
    return false;
  }
  return true;
}

namespace {

// A name for a temporary file beside `target`: hidden, and unlike any
// stored name a client would choose.
std::string TempNameBeside(const std::string& target) {
  const std::string dir = ParentOf(target);
  const std::string base = BaseOf(target, dir);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(rng()));
  std::string temp = dir.empty() ? "" : (dir == "/" ? "/" : dir + "/");
  temp.append(".").append(base.substr(0, 200)).append(suffix).append(".tmp");
  return temp;
}

}  // namespace

bool fileManager::StatTarget(const std::string& target, struct stat& existing, bool& exists) {
  exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) {
    LogSystemError("open", target, EISDIR);
    return false;
  }
  return true;
}

bool fileManager::Replace(UniqueFd fd, const std::string& temp, const std::string& target,
                          const struct stat* existing) {
  auto fail = [&](std::string_view op, int err) {
    ::unlink(temp.c_str());
    LogSystemError(op, target, err);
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
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("rename", errno);
  small_files_.Forget(target);
  return true;
}

bool fileManager::WriteFile(const std::string& target, std::string_view bytes) {
  struct stat existing {};
  bool exists = false;
  if (!StatTarget(target, existing, exists)) return false;
  std::string temp;
  int raw = -1;
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    temp = TempNameBeside(target);
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) {
    LogSystemError("open", target, errno);
    return false;
  }
  UniqueFd fd(raw);
  if (int err = WriteAll(fd.get(), bytes)) {
    ::unlink(temp.c_str());
    LogSystemError("write", target, err);
    return false;
  }
  return Replace(std::move(fd), temp, target, exists ? &existing : nullptr);
}

std::optional<std::string> fileManager::TargetOf(std::string_view path) {
  auto file = ResolveStorePath(path_, path);
  const std::string shown(path);
  if (!file) {
    LogError("store path \"" + shown + "\"" +
             (path.find('\0') != std::string_view::npos ? " holds a NUL byte"
                                                        : " leads out of the upload root"));
    return std::nullopt;
  }
  struct stat existing {};
  if (NamesSettingsFile(*file) ||
      (::stat(file->c_str(), &existing) == 0 && IsSettingsFile(existing))) {
    LogError("store path \"" + shown + "\" leads to the service's settings file");
    return std::nullopt;
  }
  return file;
}

UploadOutcome fileManager::Upload(UploadRequest request) {
  auto file = TargetOf(request.Path);
  if (!file) return UploadOutcome::kRefusedPath;
  createFolder(ParentOf(*file));
  static const std::string kEmpty;
  const bool written = WriteFile(*file, request.Buffer ? *request.Buffer : kEmpty);
  small_files_.Forget(*file);
  return written ? UploadOutcome::kAccepted : UploadOutcome::kFailed;
}

// The bytes go into an unnamed file in the upload root as they come (a
// hidden named one where the file system has no unnamed files), and the
// kernel is asked to start writing them to disk as they come, so that the
// final fdatasync has little left to wait for. Commit gives the file its
// name beside the target and renames it over the target, as a whole save does.
class fileManager::Stream final : public UploadStream {
 public:
  explicit Stream(fileManager& store) : store_(store) {
    const std::string dir = store.path_.empty() ? "." : store.path_;
    fd_ = UniqueFd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
    if (fd_.valid()) return;
    for (int attempt = 0; attempt < 16 && !fd_.valid(); ++attempt) {
      named_ = TempNameBeside(dir + "/upload");
      fd_ = UniqueFd(::open(named_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (!fd_.valid() && errno != EEXIST) break;
    }
    if (!fd_.valid()) {
      LogSystemError("open", dir, errno);
      named_.clear();
      failed_ = true;
    }
  }

  ~Stream() override {
    Unmap();
    if (!named_.empty()) ::unlink(named_.c_str());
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
    store_.createFolder(ParentOf(*target));
    struct stat existing {};
    bool exists = false;
    if (!store_.StatTarget(*target, existing, exists)) return UploadOutcome::kFailed;
    const struct stat* replaced = exists ? &existing : nullptr;
    std::string temp;
    if (named_.empty()) {
      // Name the unnamed file beside the target: a hard link by its
      // /proc/self/fd entry, which needs no privilege.
      const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
      int err = EEXIST;
      for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
        temp = TempNameBeside(*target);
        err = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0
                  ? 0
                  : errno;
      }
      if (err != 0) return CopyInstead(*target, err);
    } else if (ParentOf(named_) == ParentOf(*target)) {
      temp = std::exchange(named_, std::string());
    } else {
      temp = TempNameBeside(*target);
      if (::rename(named_.c_str(), temp.c_str()) != 0) return CopyInstead(*target, errno);
      named_.clear();
    }
    return store_.Replace(std::move(fd_), temp, *target, replaced) ? UploadOutcome::kAccepted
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
  UploadOutcome CopyInstead(const std::string& target, int err) {
    if (err != EXDEV && err != ENOENT && err != EPERM && err != EOPNOTSUPP) {
      LogSystemError("link", target, err);
      return UploadOutcome::kFailed;
    }
    auto bytes = View();
    if (!bytes) {
      LogError(bytes.error().message);
      return UploadOutcome::kFailed;
    }
    const bool written = store_.WriteFile(target, *bytes);
    Unmap();
    return written ? UploadOutcome::kAccepted : UploadOutcome::kFailed;
  }

  fileManager& store_;
  UniqueFd fd_;
  std::string named_;  // the temporary file's name, when it has one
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
                                        std::chrono::nanoseconds /*expiration*/) {
  const char* configured = std::getenv("UPLOAD_PATH");
  std::string root;
  if (configured && *configured) {
    root = configured;
  } else {
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr && errno == ERANGE)
      buf.resize(buf.size() * 2);
    root = buf[0] ? std::string(buf.data()) : std::string();
  }
  auto store = std::make_shared<fileManager>(std::move(cacheManager), root);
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
