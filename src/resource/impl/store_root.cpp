#include "resource/impl/store_root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <utility>
#include <vector>

#include "resource/impl/store_log.h"
#include "text/paths.h"

namespace qel::resource {
namespace {

constexpr std::string_view kSettingsFile = ".env";

std::string ParentOf(const std::string& file) {
  size_t slash = file.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return file.substr(0, slash);
}

std::string BaseOf(const std::string& file, const std::string& parent) {
  return file.substr(parent.empty() ? 0 : parent.size() + (parent == "/" ? 0 : 1));
}

// Splits a relative path into its folder ("." for the root) and its name.
void SplitRelative(const std::string& rel, std::string& parent, std::string& base) {
  size_t slash = rel.rfind('/');
  parent = slash == std::string::npos ? "." : rel.substr(0, slash);
  base = slash == std::string::npos ? rel : rel.substr(slash + 1);
}

fs::Opened Failed(int err) {
  fs::Opened failed;
  failed.err = err;
  return failed;
}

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

UploadOutcome OutcomeOfFolderError(int err) {
  switch (err) {
    case EXDEV:         // a link out of the root, as OpenBeneath reports it
    case ENOTDIR:       // a file where the path needs a folder
    case ELOOP:         // links that never end in a folder
    case ENAMETOOLONG:  // more than the system can name
      return UploadOutcome::kRefusedPath;
    default:
      return UploadOutcome::kFailed;
  }
}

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

StoreRoot::StoreRoot(std::string root, std::string service_dir, bool follow_symlinks,
                     std::shared_ptr<fs::FileSystem> fs)
    : path_(std::move(root)),
      service_dir_(std::move(service_dir)),
      follow_symlinks_(follow_symlinks),
      fs_(std::move(fs)) {
  struct stat st {};
  if (::stat(service_dir_.c_str(), &st) == 0) {
    service_dir_known_ = true;
    service_dir_device_ = st.st_dev;
    service_dir_inode_ = st.st_ino;
  }
}

bool StoreRoot::NamesSettingsFile(const std::string& file) const {
  const std::string dir = ParentOf(file);
  if (!service_dir_known_ || BaseOf(file, dir) != kSettingsFile) return false;
  struct stat st {};
  return ::stat(dir.empty() ? "." : dir.c_str(), &st) == 0 && st.st_dev == service_dir_device_ &&
         st.st_ino == service_dir_inode_;
}

bool StoreRoot::IsSettingsFile(const struct stat& st) const {
  if (!service_dir_known_) return false;
  struct stat settings {};
  const std::string path = service_dir_ + "/" + std::string(kSettingsFile);
  return ::stat(path.c_str(), &settings) == 0 && settings.st_dev == st.st_dev &&
         settings.st_ino == st.st_ino;
}

bool StoreRoot::IsServiceDir(int dir_fd) const {
  struct stat st {};
  return service_dir_known_ && ::fstat(dir_fd, &st) == 0 && st.st_dev == service_dir_device_ &&
         st.st_ino == service_dir_inode_;
}

fs::Opened StoreRoot::OpenBeneath(int root_fd, const std::string& rel, int flags,
                                  mode_t mode) const {
  if (follow_symlinks_) return fs_->OpenAt(root_fd, rel, flags, mode);
  // EAGAIN: a rename elsewhere in the tree raced the lookup of a "..";
  // the kernel asks for a retry rather than risk a wrong answer.
  for (int attempt = 0;; ++attempt) {
    fs::Opened opened =
        fs_->OpenAt2(root_fd, rel, flags, mode, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    if (opened) return opened;
    // The kernel refuses every absolute link beneath the root, also one
    // that names a place inside it, which operators make as often as
    // relative ones: those are resolved step by step instead.
    if (opened.err == EXDEV) return WalkBeneath(root_fd, rel, flags, mode);
    if (opened.err != EAGAIN || attempt == 16) return opened;
  }
}

// Each element is opened without following links, from the folder reached
// so far; a link met on the way is read and its text taken apart in the
// folder that holds it, so ".." can never climb above the root's
// descriptor, and an absolute link counts only when it names the root (by
// its configured or its real path) or something below it. No name is looked
// up twice, so a swap in the tree meanwhile cannot lead elsewhere.
fs::Opened StoreRoot::WalkBeneath(int root_fd, const std::string& rel, int flags,
                                  mode_t mode) const {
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
      if (folders.empty()) return Failed(EXDEV);
      folders.pop_back();
      continue;
    }
    fs::Opened step = fs_->OpenAt(here(), name, O_PATH | O_NOFOLLOW);
    if (!step) {
      if (pending.empty() && step.err == ENOENT && (flags & O_CREAT))
        return fs_->OpenAt(here(), name, flags | O_NOFOLLOW, mode);
      return step;
    }
    struct stat st {};
    if (::fstat(step.fd.get(), &st) != 0) return Failed(errno);
    if (S_ISLNK(st.st_mode)) {
      if (++links > 40) return Failed(ELOOP);
      std::string text(PATH_MAX, '\0');
      ssize_t n = ::readlinkat(step.fd.get(), "", text.data(), text.size());
      if (n < 0) return Failed(errno);
      text.resize(static_cast<size_t>(n));
      if (!text.empty() && text.front() == '/') {
        if (configured_root.empty()) {
          configured_root = path_;
          if (configured_root.empty() || configured_root.front() != '/') {
            char cwd[PATH_MAX];
            if (::getcwd(cwd, sizeof cwd) == nullptr) return Failed(errno);
            configured_root = std::string(cwd) + "/" + configured_root;
          }
          configured_root = CleanPath(configured_root);
          char real[PATH_MAX];
          if (::realpath(configured_root.c_str(), real) != nullptr) real_root = real;
        }
        const std::string cleaned = CleanPath(text);
        auto below = Below(cleaned, configured_root);
        if (!below) below = Below(cleaned, real_root);
        if (!below) return Failed(EXDEV);
        folders.clear();
        PushElements(pending, *below);
      } else {
        PushElements(pending, text);
      }
      continue;
    }
    if (pending.empty()) {
      if (flags & O_PATH) {
        const int dup = ::fcntl(step.fd.get(), F_DUPFD_CLOEXEC, 0);
        if (dup < 0) return Failed(errno);
        fs::Opened opened;
        opened.fd = UniqueFd(dup);
        return opened;
      }
      // Opened again for real use, still without following: a link put in
      // its place meanwhile fails the request.
      return fs_->OpenAt(here(), name, flags | O_NOFOLLOW, mode);
    }
    if (!S_ISDIR(st.st_mode)) return Failed(ENOTDIR);
    folders.push_back(std::move(step.fd));
  }
  // The path ends on a folder reached through "..", "." or a link.
  return fs_->OpenAt(here(), ".", flags, mode);
}

fs::Opened StoreRoot::OpenRoot(bool create) const {
  const std::string dir = shown();
  const int dir_flags = O_RDONLY | O_DIRECTORY;
  fs::Opened root = fs_->OpenAt(AT_FDCWD, dir, dir_flags);
  if (root || root.err != ENOENT || !create) return root;
  // The root is the operator's choice, links and all: make it the plain way,
  // walking down from the top, each new folder synced into its parent.
  size_t pos = dir.front() == '/' ? 1 : 0;
  while (pos <= dir.size()) {
    size_t slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    const std::string prefix = dir.substr(0, slash);
    pos = slash + 1;
    if (prefix.empty()) continue;
    int err = fs_->MkdirAt(AT_FDCWD, prefix, 0755);
    if (err == 0) {
      const std::string parent = ParentOf(prefix);
      fs::Opened up = fs_->OpenAt(AT_FDCWD, parent.empty() ? "." : parent, dir_flags);
      err = up ? fs_->Sync(up.fd.get()) : up.err;
      if (err == 0) continue;
      // Not durable: gone again, so that the next save makes it anew.
      (void)fs_->UnlinkAt(AT_FDCWD, prefix, AT_REMOVEDIR);
      LogSystemError("mkdir", prefix, err);
      return Failed(err);
    }
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    LogSystemError("mkdir", prefix, err);
    return Failed(err);
  }
  return fs_->OpenAt(AT_FDCWD, dir, dir_flags);
}

int StoreRoot::MakeDurableFolder(int dir_fd, const std::string& name) const {
  int err = fs_->MkdirAt(dir_fd, name, 0755);
  // Made by a concurrent save, whose sync of the name may still be to come:
  // this save is acknowledged only once the name is durable.
  if (err == EEXIST) {
    const int synced = fs_->Sync(dir_fd);
    return synced == 0 ? EEXIST : synced;
  }
  if (err != 0) return err;
  err = fs_->Sync(dir_fd);
  if (err != 0) (void)fs_->UnlinkAt(dir_fd, name, AT_REMOVEDIR);
  return err;
}

fs::Opened StoreRoot::MakeFolders(int root_fd, const StoreTarget& target) const {
  const int dir_flags = O_RDONLY | O_DIRECTORY;
  fs::Opened dir = OpenBeneath(root_fd, target.parent, dir_flags);
  if (dir || dir.err != ENOENT) {
    if (!dir) LogOpenError("mkdir", *ResolveStorePath(path_, target.parent), dir.err);
    return dir;
  }
  // Walk down from the root, creating what is missing. Each prefix is looked
  // up from the root again, so links that stay inside it are followed.
  dir = OpenBeneath(root_fd, ".", dir_flags);
  size_t pos = 0;
  while (dir && pos <= target.parent.size()) {
    size_t slash = target.parent.find('/', pos);
    if (slash == std::string::npos) slash = target.parent.size();
    const std::string name = target.parent.substr(pos, slash - pos);
    const std::string prefix = target.parent.substr(0, slash);
    pos = slash + 1;
    const std::string shown = *ResolveStorePath(path_, prefix);
    fs::Opened next = OpenBeneath(root_fd, prefix, dir_flags);
    if (!next && next.err == ENOENT) {
      const int made = MakeDurableFolder(dir.fd.get(), name);
      if (made != 0 && made != EEXIST) {
        LogSystemError("mkdir", shown, made);
        return Failed(made);
      }
      // Made here (or by a concurrent save) in the folder just opened; a
      // link put in its place meanwhile is not followed.
      const int nofollow = follow_symlinks_ ? 0 : O_NOFOLLOW;
      next = fs_->OpenAt(dir.fd.get(), name, dir_flags | nofollow);
    }
    if (!next) {
      const int err = next.err == ELOOP && !follow_symlinks_ ? ENOTDIR : next.err;
      LogOpenError("mkdir", shown, err);
      return Failed(err);
    }
    dir = std::move(next);
  }
  if (!dir) LogSystemError("mkdir", shown(), dir.err);
  return dir;
}

UploadOutcome StoreRoot::CheckTarget(int root_fd, int dir_fd, const StoreTarget& target,
                                     struct stat& existing, bool& exists) const {
  auto refuse = [&] {
    LogStoreError("store path \"" + target.rel + "\" leads to the service's settings file");
    return UploadOutcome::kRefusedPath;
  };
  // The folder actually opened decides, whatever its name was a moment ago.
  if (target.base == kSettingsFile && IsServiceDir(dir_fd)) return refuse();
  // What the name leads to, followed within the root: a link to a file
  // keeps that file's bits; a link out of the root (or a dangling one) is
  // replaced like any name, never written through, and gets the bits of a
  // new file.
  fs::Opened named = OpenBeneath(root_fd, target.rel, O_PATH);
  exists = named && ::fstat(named.fd.get(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) {
    LogSystemError("open", target.file, EISDIR);
    return UploadOutcome::kRefusedPath;
  }
  if (exists && IsSettingsFile(existing)) return refuse();
  return UploadOutcome::kAccepted;
}

std::optional<StoreTarget> StoreRoot::TargetOf(std::string_view path) const {
  auto file = ResolveStorePath(path_, path);
  const std::string shown(path);
  if (!file) {
    LogStoreError("store path \"" + shown + "\"" +
                  (path.find('\0') != std::string_view::npos ? " holds a NUL byte"
                                                             : " leads out of the upload root"));
    return std::nullopt;
  }
  if (NamesSettingsFile(*file)) {
    LogStoreError("store path \"" + shown + "\" leads to the service's settings file");
    return std::nullopt;
  }
  StoreTarget target;
  target.file = std::move(*file);
  target.rel = *ResolveStorePath("", path);
  if (target.rel == ".") {
    LogSystemError("open", target.file, EISDIR);
    return std::nullopt;
  }
  // Refused before any folder on the way is made: the system would fail
  // the name only once the folders before it exist.
  if (target.rel.size() >= PATH_MAX) {
    LogStoreError("store path \"" + shown + "\" is longer than " + std::to_string(PATH_MAX - 1) +
                  " bytes");
    return std::nullopt;
  }
  for (size_t at = 0; at <= target.rel.size();) {
    const size_t end = std::min(target.rel.find('/', at), target.rel.size());
    if (end - at > NAME_MAX) {
      LogStoreError("store path \"" + shown + "\" has an element longer than " +
                    std::to_string(NAME_MAX) + " bytes");
      return std::nullopt;
    }
    at = end + 1;
  }
  SplitRelative(target.rel, target.parent, target.base);
  return target;
}

}  // namespace qel::resource
