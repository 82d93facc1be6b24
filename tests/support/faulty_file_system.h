#pragma once

// A FileSystem for disk-fault drills: it passes every call to the real one,
// except the calls it was told to fail, and it can play a power cut.
//
// Faults: FailNth makes the nth call of one operation fail with a chosen
// errno, without effect (a failing Write first writes half of its bytes, as
// a disk that fills up does). CutPowerAt makes the nth call of any kind and
// every later one fail with EIO and do nothing.
//
// Power cuts: given a folder to watch, it keeps what a disk would still hold
// after a power cut, in the strictest reading of POSIX: a name in a folder
// (made by create, mkdir, rename or link, or removed) survives only once that
// folder was synced, and a file's bytes only once the file was synced
// (fdatasync or fsync). What it holds at construction counts as durable.
// Crash() rolls the real folder back to that state, so the test can look at
// what the cut leaves. Files are told apart by inode; a folder or file never
// synced comes back empty.
//
// Safe for concurrent use (calls are serialised). Outlives its users.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fs/file_system.h"

namespace qel::testing {

class FaultyFileSystem final : public fs::FileSystem {
 public:
  enum class Op { kOpen, kWrite, kDataSync, kSync, kRename, kLink, kMkdir, kUnlink, kClose };

  // `watched`: the folder whose durable state Crash restores ("" for none).
  explicit FaultyFileSystem(std::string watched = "");

  // The `nth` call of `op` from now on (1 is the next one) fails with `err`.
  void FailNth(Op op, int nth, int err);
  // The `nth` call of any kind from now on, and every call after it, fails
  // with EIO and does nothing.
  void CutPowerAt(int nth);
  // Calls so far, of `op` or of every kind.
  int Calls(Op op) const;
  int Calls() const;
  // Every call so far, "<op> <path>", paths relative to the watched folder
  // where they lie inside it.
  std::vector<std::string> Trace() const;

  // Restores the power and the watched folder to its durable state; gives
  // what was lost ("<path>: <what>"), for messages.
  std::vector<std::string> Crash();

  static const char* Name(Op op);

  fs::Opened OpenAt(int dir_fd, const std::string& path, int flags, mode_t mode) override;
  fs::Opened OpenAt2(int dir_fd, const std::string& path, int flags, mode_t mode,
                     std::uint64_t resolve) override;
  int Write(int fd, std::string_view data) override;
  int DataSync(int fd) override;
  int Sync(int fd) override;
  int RenameAt(int from_dir, const std::string& from, int to_dir, const std::string& to) override;
  int LinkAt(int from_dir, const std::string& from, int to_dir, const std::string& to,
             int flags) override;
  int MkdirAt(int dir_fd, const std::string& path, mode_t mode) override;
  int UnlinkAt(int dir_fd, const std::string& path, int flags) override;
  int Close(UniqueFd& fd) override;

 private:
  using Inode = std::pair<unsigned long, unsigned long>;  // device, inode
  struct Entry {
    Inode inode;
    mode_t mode = 0;
    std::string link;  // a symbolic link's text
  };
  using Folder = std::map<std::string, Entry>;

  // Counts the call; the errno it must fail with instead of running, or 0.
  int Begin(Op op, std::string what);
  bool PowerIsOff() const { return power_cut_at_ > 0 && total_calls_ >= power_cut_at_; }
  std::string Shown(int dir_fd, const std::string& path) const;
  std::string ShownFd(int fd) const;
  // Called after a successful sync of `fd`.
  void Synced(int fd);
  // A new inode at `path` in `dir_fd` (the file open as `dir_fd` itself
  // when `path` is empty): nothing of it is durable yet.
  void Created(int dir_fd, const std::string& path);
  bool Exists(int dir_fd, const std::string& path) const;
  // Takes everything below the watched folder as durable.
  void Snapshot();
  Folder ReadFolder(int dir_fd);
  void Rebuild(int dir_fd, const Inode& folder, int depth);
  // "<path>: <content or kind>" of everything below `dir_fd` (now) or of
  // the durable state of `folder`.
  void ListNow(int dir_fd, const std::string& prefix, std::vector<std::string>& out) const;
  void ListDurable(const Inode& folder, const std::string& prefix,
                   std::vector<std::string>& out) const;

  std::shared_ptr<fs::FileSystem> real_;
  std::string watched_;
  mutable std::mutex mutex_;
  std::map<Op, int> calls_;
  int total_calls_ = 0;
  std::map<Op, std::vector<std::pair<int, int>>> faults_;  // call number, errno
  int power_cut_at_ = 0;                                   // call number; 0: never
  std::vector<std::string> trace_;
  Inode root_{};
  std::map<Inode, Folder> durable_folders_;
  std::map<Inode, std::string> durable_files_;
};

}  // namespace qel::testing
