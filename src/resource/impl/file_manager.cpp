#include "resource/impl/file_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "fd_io.h"
#include "log/service_log.h"
#include "system_error_text.h"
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

bool fileManager::WriteFile(const std::string& target, const std::string& bytes) {
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) {
    LogSystemError("open", target, EISDIR);
    return false;
  }

  std::string dir = ParentOf(target);
  std::string base = target.substr(dir.empty() ? 0 : dir.size() + (dir == "/" ? 0 : 1));
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string temp;
  int raw = -1;
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(rng()));
    temp = dir.empty() ? "" : (dir == "/" ? "/" : dir + "/");
    temp.append(".").append(base.substr(0, 200)).append(suffix).append(".tmp");
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) {
    LogSystemError("open", target, errno);
    return false;
  }
  UniqueFd fd(raw);
  auto fail = [&](std::string_view op, int err) {
    ::unlink(temp.c_str());
    LogSystemError(op, target, err);
    return false;
  };
  if (exists) {
    ::fchmod(fd.get(), existing.st_mode & 07777);
    if (::fchown(fd.get(), existing.st_uid, existing.st_gid) != 0) {
      // Only a privileged process may give the file away; the bits still hold.
    }
  }
  if (int err = WriteAll(fd.get(), bytes)) return fail("write", err);
  if (::fdatasync(fd.get()) != 0) return fail("write", errno);
  if (fd.Close() != 0) return fail("close", errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("rename", errno);
  return true;
}

UploadOutcome fileManager::Upload(UploadRequest request) {
  auto file = ResolveStorePath(path_, request.Path);
  if (!file) {
    LogError("store path \"" + request.Path + "\"" +
             (request.Path.find('\0') != std::string::npos ? " holds a NUL byte"
                                                           : " leads out of the upload root"));
    return UploadOutcome::kRefusedPath;
  }
  struct stat existing {};
  if (NamesSettingsFile(*file) ||
      (::stat(file->c_str(), &existing) == 0 && IsSettingsFile(existing))) {
    LogError("store path \"" + request.Path + "\" leads to the service's settings file");
    return UploadOutcome::kRefusedPath;
  }
  createFolder(ParentOf(*file));
  static const std::string kEmpty;
  const bool written = WriteFile(*file, request.Buffer ? *request.Buffer : kEmpty);
  small_files_.Forget(*file);
  return written ? UploadOutcome::kAccepted : UploadOutcome::kFailed;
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
