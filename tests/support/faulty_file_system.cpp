/*
 * Wraps the real file system: each overridden call takes the mutex and goes through Begin, which
 * counts and traces it and decides whether it fails. Beside that runs a model of the durable
 * state, two maps keyed by inode that hold folder listings and file bytes. Snapshot fills them
 * from the disk, a successful sync replaces one entry, and a newly created inode loses any entry
 * it had. Crash compares the disk with the model, empties the watched folder, rebuilds it from the
 * maps and takes a new snapshot. The private helpers lock nothing themselves and run with the
 * mutex already held.
 */
#include "support/faulty_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "sys/fd_io.h"

namespace qel::testing {
namespace {

// readlink writes no terminator and returns the byte count, so the buffer is cut to that count. A
// failure gives an empty string.
std::string LinkText(const std::string& path) {
  std::string text(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
  if (n < 0) return "";
  text.resize(static_cast<size_t>(n));
  return text;
}

// The whole content of the file open as `fd`, whatever mode it was opened in.
std::string ContentOf(int fd) {
  // Opening through /proc gives a new open file description: it can read a file that `fd` has open
  // only for writing, starts at offset 0, leaves the offset of `fd` alone, and works for a file
  // that has no name.
  UniqueFd again(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC));
  std::string bytes;
  if (!again.valid()) return bytes;
  char chunk[1 << 16];
  for (;;) {
    std::size_t got = 0;
    if (ReadFull(again.get(), chunk, sizeof chunk, got) != 0 || got == 0) break;
    bytes.append(chunk, got);
  }
  return bytes;
}

}  // namespace

FaultyFileSystem::FaultyFileSystem(std::string watched) : real_(fs::RealFileSystem()) {
  if (!watched.empty()) {
    char real[PATH_MAX];
    // Links under /proc/self/fd give resolved paths, so the watched prefix must be resolved too,
    // or ShownFd would not recognise files inside it. If realpath fails, the text is kept as
    // given.
    watched_ = ::realpath(watched.c_str(), real) ? std::string(real) : watched;
  }
  std::lock_guard lock(mutex_);
  Snapshot();
}

const char* FaultyFileSystem::Name(Op op) {
  switch (op) {
    case Op::kOpen:
      return "open";
    case Op::kWrite:
      return "write";
    case Op::kDataSync:
      return "fdatasync";
    case Op::kSync:
      return "fsync";
    case Op::kRename:
      return "rename";
    case Op::kLink:
      return "link";
    case Op::kMkdir:
      return "mkdir";
    case Op::kUnlink:
      return "unlink";
    case Op::kClose:
      return "close";
  }
  return "?";
}

void FaultyFileSystem::FailNth(Op op, int nth, int err) {
  std::lock_guard lock(mutex_);
  // Stored as an absolute call number: after 3 calls, nth 1 is kept as 4, which Begin meets
  // because it increments the counter before comparing.
  faults_[op].emplace_back(calls_[op] + nth, err);
}

void FaultyFileSystem::CutPowerAt(int nth) {
  std::lock_guard lock(mutex_);
  // After 10 calls, nth 1 gives 11. PowerIsOff compares with >=, so call 11 and those after it
  // fail until Crash sets this back to 0.
  power_cut_at_ = total_calls_ + nth;
}

int FaultyFileSystem::Calls(Op op) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

int FaultyFileSystem::Calls() const {
  std::lock_guard lock(mutex_);
  return total_calls_;
}

std::vector<std::string> FaultyFileSystem::Trace() const {
  std::lock_guard lock(mutex_);
  return trace_;
}

// Counters and trace advance before any check, so failed calls are counted and listed as well. The
// power cut is tested first: a planned fault whose number comes up while the power is off is
// passed over and does not fire later, since only an equal call number matches.
int FaultyFileSystem::Begin(Op op, std::string what) {
  ++total_calls_;
  const int nth = ++calls_[op];
  trace_.push_back(std::string(Name(op)) + " " + what);
  if (PowerIsOff()) return EIO;
  auto& planned = faults_[op];
  for (auto it = planned.begin(); it != planned.end(); ++it) {
    if (it->first != nth) continue;
    const int err = it->second;
    planned.erase(it);
    return err;
  }
  return 0;
}

std::string FaultyFileSystem::Shown(int dir_fd, const std::string& path) const {
  std::string full = path;
  if (path.empty() || path.front() != '/') {
    const std::string base = dir_fd == AT_FDCWD
                                 ? std::filesystem::current_path().string()
                                 : LinkText("/proc/self/fd/" + std::to_string(dir_fd));
    full = base + "/" + path;
  }
  // rfind at position 0 is a starts-with test. The added slash keeps a sibling out: with /t/w
  // watched, /t/w/a is shown as a, while /t/w2/a stays whole.
  if (!watched_.empty() && full.rfind(watched_ + "/", 0) == 0)
    return full.substr(watched_.size() + 1);
  return full;
}

// For a file whose name was removed, Linux appends " (deleted)" to the link text, and that shows
// in the trace.
std::string FaultyFileSystem::ShownFd(int fd) const {
  const std::string path = LinkText("/proc/self/fd/" + std::to_string(fd));
  if (!watched_.empty() && path.rfind(watched_ + "/", 0) == 0)
    return path.substr(watched_.size() + 1);
  return path;
}

bool FaultyFileSystem::Exists(int dir_fd, const std::string& path) const {
  struct stat st {};
  return ::fstatat(dir_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// File systems reuse inode numbers. Without this erase, a new file that got the number of a
// deleted one would inherit its durable bytes, and a crash would bring back content the new file
// never had.
void FaultyFileSystem::Created(int dir_fd, const std::string& path) {
  struct stat st {};
  const int rc = path.empty() ? ::fstat(dir_fd, &st)
                              : ::fstatat(dir_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return;
  const Inode inode{st.st_dev, st.st_ino};
  durable_files_.erase(inode);
  durable_folders_.erase(inode);
}

fs::Opened FaultyFileSystem::OpenAt(int dir_fd, const std::string& path, int flags, mode_t mode) {
  std::lock_guard lock(mutex_);
  if (int err = Begin(Op::kOpen, Shown(dir_fd, path))) return fs::Opened{UniqueFd(), err};
  // O_TMPFILE contains the O_DIRECTORY bit, so all its bits must be compared; a plain non-zero
  // test would also match an ordinary folder open.
  const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
  const bool may_create = (flags & O_CREAT) && !unnamed;
  // This has to be asked before the open, because afterwards the file exists in either case. With
  // O_EXCL a successful open already proves the file is new.
  const bool existed = may_create && !(flags & O_EXCL) && Exists(dir_fd, path);
  fs::Opened opened = real_->OpenAt(dir_fd, path, flags, mode);
  if (opened && (unnamed || (may_create && !existed))) Created(opened.fd.get(), "");
  return opened;
}

fs::Opened FaultyFileSystem::OpenAt2(int dir_fd, const std::string& path, int flags, mode_t mode,
                                     std::uint64_t resolve) {
  std::lock_guard lock(mutex_);
  if (int err = Begin(Op::kOpen, Shown(dir_fd, path))) return fs::Opened{UniqueFd(), err};
  const bool may_create = (flags & O_CREAT) != 0;
  const bool existed = may_create && !(flags & O_EXCL) && Exists(dir_fd, path);
  fs::Opened opened = real_->OpenAt2(dir_fd, path, flags, mode, resolve);
  if (opened && may_create && !existed) Created(opened.fd.get(), "");
  return opened;
}

int FaultyFileSystem::Write(int fd, std::string_view data) {
  std::lock_guard lock(mutex_);
  // For a planned fault on 10 bytes, the first 5 are passed on before the errno is returned; a
  // single byte passes none.
  if (int err = Begin(Op::kWrite, ShownFd(fd))) {
    // A disk that fills up takes the first part of a write.
    if (!PowerIsOff()) (void)real_->Write(fd, data.substr(0, data.size() / 2));
    return err;
  }
  return real_->Write(fd, data);
}

int FaultyFileSystem::DataSync(int fd) {
  std::lock_guard lock(mutex_);
  if (int err = Begin(Op::kDataSync, ShownFd(fd))) return err;
  const int err = real_->DataSync(fd);
  // Only a sync that really succeeded updates the model. After a failed one, the durable copy
  // stays at the previous sync.
  if (err == 0) Synced(fd);
  return err;
}

int FaultyFileSystem::Sync(int fd) {
  std::lock_guard lock(mutex_);
  if (int err = Begin(Op::kSync, ShownFd(fd))) return err;
  const int err = real_->Sync(fd);
  if (err == 0) Synced(fd);
  return err;
}

int FaultyFileSystem::RenameAt(int from_dir, const std::string& from, int to_dir,
                               const std::string& to) {
  std::lock_guard lock(mutex_);
  if (int err = Begin(Op::kRename, Shown(from_dir, from) + " -> " + Shown(to_dir, to))) return err;
  // The maps stay untouched: both folders keep their old durable listings until each is synced.
  // The inode is unchanged, so bytes synced under the old name still count under the new one.
  return real_->RenameAt(from_dir, from, to_dir, to);
}

int FaultyFileSystem::LinkAt(int from_dir, const std::string& from, int to_dir,
                             const std::string& to, int flags) {
  std::lock_guard lock(mutex_);
  if (int err = Begin(Op::kLink, Shown(from_dir, from) + " -> " + Shown(to_dir, to))) return err;
  return real_->LinkAt(from_dir, from, to_dir, to, flags);
}

int FaultyFileSystem::MkdirAt(int dir_fd, const std::string& path, mode_t mode) {
  std::lock_guard lock(mutex_);
  if (int err = Begin(Op::kMkdir, Shown(dir_fd, path))) return err;
  const int err = real_->MkdirAt(dir_fd, path, mode);
  // Until the new folder is itself synced it has no durable listing, so a crash brings it back
  // empty even if its parent was synced.
  if (err == 0) Created(dir_fd, path);
  return err;
}

int FaultyFileSystem::UnlinkAt(int dir_fd, const std::string& path, int flags) {
  std::lock_guard lock(mutex_);
  if (int err = Begin(Op::kUnlink, Shown(dir_fd, path))) return err;
  // The durable listing still holds the name, so a crash before the folder is synced brings it
  // back.
  return real_->UnlinkAt(dir_fd, path, flags);
}

int FaultyFileSystem::Close(UniqueFd& fd) {
  std::lock_guard lock(mutex_);
  // The path is looked up while the descriptor is still open; after the close its /proc link is
  // gone.
  if (int err = Begin(Op::kClose, ShownFd(fd.get()))) {
    fd.reset();  // the descriptor is gone either way, as after close(2) fails
    return err;
  }
  return real_->Close(fd);
}

void FaultyFileSystem::Synced(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  const Inode inode{st.st_dev, st.st_ino};
  if (S_ISDIR(st.st_mode)) {
    // A listing maps names to inodes and holds no file bytes, so syncing a folder does not make
    // the content of its files durable.
    durable_folders_[inode] = ReadFolder(fd);
  } else if (S_ISREG(st.st_mode)) {
    durable_files_[inode] = ContentOf(fd);
  }
}

FaultyFileSystem::Folder FaultyFileSystem::ReadFolder(int dir_fd) {
  Folder folder;
  // Opening "." gives the listing its own read position and a descriptor that closedir closes, so
  // `dir_fd` stays open and unmoved. If openat fails, fdopendir gets -1 and returns null, which
  // yields an empty folder.
  DIR* listing = ::fdopendir(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listing == nullptr) return folder;
  while (dirent* item = ::readdir(listing)) {
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    Entry entry{{st.st_dev, st.st_ino}, st.st_mode, ""};
    if (S_ISLNK(st.st_mode)) {
      std::string text(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(dir_fd, name.c_str(), text.data(), text.size());
      if (n >= 0) text.resize(static_cast<size_t>(n));
      entry.link = n >= 0 ? text : "";
    }
    folder[name] = std::move(entry);
  }
  ::closedir(listing);
  return folder;
}

void FaultyFileSystem::Snapshot() {
  durable_folders_.clear();
  durable_files_.clear();
  if (watched_.empty()) return;
  struct Walk {
    FaultyFileSystem& self;
    void operator()(int dir_fd, int depth) {
      Folder folder = self.ReadFolder(dir_fd);
      struct stat st {};
      ::fstat(dir_fd, &st);
      for (const auto& [name, entry] : folder) {
        // The watched folder is depth 0 and the last folders read are at depth 64, the same bound
        // Rebuild uses. Each level keeps one descriptor open during the walk.
        if (S_ISDIR(entry.mode) && depth < 64) {
          UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
          if (sub.valid()) (*this)(sub.get(), depth + 1);
        } else if (S_ISREG(entry.mode)) {
          UniqueFd file(::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC));
          if (file.valid()) self.durable_files_[entry.inode] = ContentOf(file.get());
        }
      }
      self.durable_folders_[{st.st_dev, st.st_ino}] = std::move(folder);
    }
  };
  UniqueFd root(::open(watched_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return;
  struct stat st {};
  ::fstat(root.get(), &st);
  // The key from which ListDurable and Rebuild start. Crash removes only what lies below this
  // folder, so its inode stays the same.
  root_ = {st.st_dev, st.st_ino};
  Walk{*this}(root.get(), 0);
}

// The lines must have exactly the form ListDurable writes, since Crash compares the two lists as
// text and would report a difference in format as a loss.
void FaultyFileSystem::ListNow(int dir_fd, const std::string& prefix,
                               std::vector<std::string>& out) const {
  // ReadFolder is not declared const but changes no member, which makes the cast harmless here.
  Folder folder = const_cast<FaultyFileSystem*>(this)->ReadFolder(dir_fd);
  for (const auto& [name, entry] : folder) {
    const std::string path = prefix + name;
    if (S_ISDIR(entry.mode)) {
      out.push_back(path + "/");
      UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (sub.valid()) ListNow(sub.get(), path + "/", out);
    } else if (S_ISREG(entry.mode)) {
      UniqueFd file(::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC));
      out.push_back(path + ": \"" + (file.valid() ? ContentOf(file.get()) : "") + "\"");
    } else {
      out.push_back(path + ": -> " + entry.link);
    }
  }
}

void FaultyFileSystem::ListDurable(const Inode& folder, const std::string& prefix,
                                   std::vector<std::string>& out) const {
  auto it = durable_folders_.find(folder);
  if (it == durable_folders_.end()) return;
  for (const auto& [name, entry] : it->second) {
    const std::string path = prefix + name;
    if (S_ISDIR(entry.mode)) {
      out.push_back(path + "/");
      // Folders synced at different times can name each other. With a/b on record, moving b up,
      // moving a into b and syncing only b leaves a holding b and b holding a. The bound on the
      // prefix ends that walk; in Rebuild the depth does.
      if (prefix.size() < 4096) ListDurable(entry.inode, path + "/", out);
    } else if (S_ISREG(entry.mode)) {
      auto bytes = durable_files_.find(entry.inode);
      out.push_back(path + ": \"" + (bytes == durable_files_.end() ? "" : bytes->second) + "\"");
    } else {
      out.push_back(path + ": -> " + entry.link);
    }
  }
}

void FaultyFileSystem::Rebuild(int dir_fd, const Inode& folder, int depth) {
  auto it = durable_folders_.find(folder);
  if (it == durable_folders_.end() || depth > 64) return;
  const Folder entries = it->second;
  for (const auto& [name, entry] : entries) {
    if (S_ISDIR(entry.mode)) {
      ::mkdirat(dir_fd, name.c_str(), entry.mode & 07777);
      UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (sub.valid()) Rebuild(sub.get(), entry.inode, depth + 1);
    } else if (S_ISREG(entry.mode)) {
      UniqueFd file(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                             entry.mode & 07777));
      // An inode without durable bytes leaves the file created but empty. Two names for one inode
      // come back as two separate files with the same bytes.
      auto bytes = durable_files_.find(entry.inode);
      if (file.valid() && bytes != durable_files_.end()) (void)WriteAll(file.get(), bytes->second);
    } else if (S_ISLNK(entry.mode)) {
      ::symlinkat(entry.link.c_str(), dir_fd, name.c_str());
    }
  }
}

std::vector<std::string> FaultyFileSystem::Crash() {
  std::lock_guard lock(mutex_);
  // Only the power cut is reset. Call counts and the trace run on, and faults not yet used stay
  // planned.
  power_cut_at_ = 0;
  std::vector<std::string> lost;
  if (watched_.empty()) return lost;
  UniqueFd root(::open(watched_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return lost;
  std::vector<std::string> now, durable;
  ListNow(root.get(), "", now);
  ListDurable(root_, "", durable);
  // set_difference needs both lists sorted. If a holds "new" on disk and "old" in the model, the
  // line with "new" is reported; a removed name that comes back is not.
  std::sort(now.begin(), now.end());
  std::sort(durable.begin(), durable.end());
  std::set_difference(now.begin(), now.end(), durable.begin(), durable.end(),
                      std::back_inserter(lost));
  for (const auto& item : std::filesystem::directory_iterator(watched_))
    std::filesystem::remove_all(item.path());
  Rebuild(root.get(), root_, 0);
  // The rebuilt files and subfolders are new inodes, so the old keys no longer describe them and
  // the maps must be filled again. Descriptors opened below the folder before the crash still
  // refer to the removed files.
  Snapshot();
  return lost;
}

}  // namespace qel::testing
