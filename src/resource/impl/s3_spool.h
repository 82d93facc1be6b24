#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fs/file_system.h"
#include "sys/mutex.h"
#include "sys/result.h"
#include "sys/timer_queue.h"
#include "sys/unique_fd.h"

namespace qel::resource {

// One accepted save as the spool keeps it: the file `<sequence>.entry` in the
// spool folder (and `<sequence>.upload` while a multipart upload of it is open), holding a
// checksummed head (sequence, acceptance time, version, path, content type, size) and the bytes.
struct SpoolEntry {
  std::uint64_t sequence = 0;
  std::int64_t accepted_unix_ms = 0;  // wall clock, so a restart keeps the retry budget
  // Orders the saves of one path across instances and restarts: the object
  // in S3 is never replaced by a save of a lower version. 0: none.
  std::uint64_t version = 0;
  std::string path;
  std::string mime_type;
  std::uint64_t size = 0;        // bytes of content
  std::uint64_t file_bytes = 0;  // of the whole file, head included
  std::string file;              // where it is
};

// The head at the front of an entry's file, as written and read back.
struct SpoolHead {
  SpoolEntry entry;  // without `file`
  std::uint32_t content_crc = 0;
};

// The head of `entry` (its path and type included) for content whose
// checksum is `content_crc`.
std::string EncodeSpoolHead(const SpoolEntry& entry, std::uint32_t content_crc);

// Parses a head from the first bytes of a file of `file_bytes` (at least
// the head, at most the whole file); the reason when it is not the head of a
// whole entry of exactly that many bytes.
Result<SpoolHead> DecodeSpoolHead(std::string_view bytes, std::uint64_t file_bytes);

// The path a head names when the head itself is intact (its checksum holds),
// whatever became of the rest of the file; "" when it is not.
std::string PathOfIntactHead(std::string_view bytes);

// A save that failed for good, as its entry in failed/ tells: its path and
// version, and when it was set aside (wall clock).
struct FailedSave {
  std::string path;
  std::uint64_t version = 0;
  std::int64_t failed_unix_ms = 0;
};

// An entry's content read back: a read-only mapping of its file, whose
// checksum was verified. Unmapped with the object.
class SpoolContent {
 public:
  SpoolContent() = default;
  SpoolContent(void* base, std::size_t mapped, std::string_view bytes)
      : base_(base), mapped_(mapped), bytes_(bytes) {}
  SpoolContent(SpoolContent&& other) noexcept;
  SpoolContent& operator=(SpoolContent&& other) noexcept;
  ~SpoolContent();
  std::string_view bytes() const { return bytes_; }

 private:
  void* base_ = nullptr;
  std::size_t mapped_ = 0;
  std::string_view bytes_;
};

// The saves accepted and not yet stored, on disk, so that an acknowledged save
// outlives the process. Write returns only once the entry's data and its
// directory entry are synced: it writes into one of the empty files that a
// helper thread creates ahead (and syncs the folder for, many at a time), so
// a save pays for one data sync only, then gives the file its entry name
// (a name change lost in a crash loses nothing: both names are read back).
// The bytes of all entries are bounded: a writer waits for room, except into
// an empty spool. Entries that fail their upload for good go to `failed/`,
// entries that cannot be read back to `torn/`, both inside the folder.
// Every change to the folder goes through `fs` (shared for the spool's
// lifetime). Safe for concurrent use; lives as long as its owner (the S3 store).
class Spool {
 public:
  // Opens (creating it when missing) the folder `dir`, which must be a
  // writable directory, and reads the head of every entry in it: the entries
  // in acceptance order come from Recovered(); torn ones are set aside and
  // logged.
  static Result<std::unique_ptr<Spool>> Open(
      std::string dir, std::uint64_t max_bytes,
      std::shared_ptr<fs::FileSystem> fs = fs::RealFileSystem());
  ~Spool();

  const std::string& dir() const { return dir_; }
  std::vector<SpoolEntry> TakeRecovered();
  // The entries of failed/ whose heads can be read, newest version of each
  // path only, set aside at or after `since_unix_ms`.
  std::vector<FailedSave> FailedSince(std::int64_t since_unix_ms) const;

  // Takes room for a new entry of `size` bytes and its sequence number,
  // waiting while the spool is full until room is made, `deadline` (an
  // Error of kTimeout) or Close (an Error).
  Result<SpoolEntry> Reserve(std::string_view path, std::string_view mime_type, std::uint64_t size,
                             std::chrono::steady_clock::time_point deadline =
                                 std::chrono::steady_clock::time_point::max()) EXCLUDES(mutex_);
  // Reserve's answer given without waiting: `reserved` is called once, with
  // no lock held, here when there is room now, else on the thread that makes
  // room (waiters get room in the order they asked, none passing the first),
  // at `deadline` on the spool's timer thread (kTimeout), or at Close.
  using Reserved = std::function<void(Result<SpoolEntry>)>;
  void ReserveAsync(std::string_view path, std::string_view mime_type, std::uint64_t size,
                    std::chrono::steady_clock::time_point deadline, Reserved reserved)
      EXCLUDES(mutex_);
  // Writes the reserved entry's `data` and syncs it; on failure the entry
  // and its room are gone. A disk out of room is kUnavailable (it may pass
  // as entries leave), other failures kIOError.
  Status Write(SpoolEntry& entry, std::string_view data);
  // The entry's content, checksum verified; an Error when it cannot be read
  // back as written.
  Result<SpoolContent> Read(const SpoolEntry& entry) const;
  // Drops a stored entry; its removal is made durable by SyncRemovals.
  void Remove(const SpoolEntry& entry);
  void SyncRemovals();
  // Moves an entry to failed/ (or torn/ when `torn`, counted); gives its new
  // file name. An entry in failed/ bears the time it was set aside as its
  // modification time.
  std::string SetAside(const SpoolEntry& entry, bool torn);

  // The id of the entry's multipart upload while one is open in S3: kept in
  // `<sequence>.upload` beside the entry (written whole and synced, folder
  // included) so that an upload left open by a crash or a failed abort is
  // aborted before the next attempt. RecordUpload with an empty id forgets
  // it; Remove and SetAside do too. RecordedUpload gives "" when none is kept.
  Status RecordUpload(const SpoolEntry& entry, std::string_view upload_id);
  std::string RecordedUpload(const SpoolEntry& entry) const;
  // Writers waiting for room give up (Write then fails).
  void Close() EXCLUDES(mutex_);

  std::uint64_t used_bytes() const EXCLUDES(mutex_);
  std::string FileOf(std::uint64_t sequence) const;
  std::string UploadFileOf(std::uint64_t sequence) const;

 private:
  Spool(std::string dir, std::uint64_t max_bytes, UniqueFd dir_fd,
        std::shared_ptr<fs::FileSystem> fs);
  struct RoomWaiter {
    std::uint64_t id;
    SpoolEntry entry;
    Reserved reserved;
    TimerQueue::Id timer = 0;
  };
  using ReadyReservations = std::vector<std::pair<Reserved, Result<SpoolEntry>>>;
  // The entry of a reservation of `size` bytes, or why there can be none.
  static Result<SpoolEntry> NewEntry(std::string_view path, std::string_view mime_type,
                                     std::uint64_t size);
  bool HasRoomLocked(std::uint64_t file_bytes) const REQUIRES(mutex_);
  // Gives room to the waiters in order while the first fits.
  void GrantRoomLocked(ReadyReservations& ready) REQUIRES(mutex_);
  // Ends the wait of reservation `id` at its deadline, when it still waits.
  void ExpireWait(std::uint64_t id) EXCLUDES(mutex_);
  void Release(std::uint64_t bytes) EXCLUDES(mutex_);
  // An empty file whose name is synced, or "" when none is ready.
  std::string TakeBlank() EXCLUDES(mutex_);
  void FillBlanks() EXCLUDES(mutex_, sync_mutex_);
  // Syncs the folder itself; writers that come while a sync runs share the
  // next. 0, or the errno of the failed sync.
  int SyncDirectory() EXCLUDES(mutex_, sync_mutex_);

  const std::string dir_;
  const std::uint64_t max_bytes_;
  UniqueFd dir_fd_;
  std::shared_ptr<fs::FileSystem> fs_;
  std::vector<SpoolEntry> recovered_;  // filled by Open, taken once at start

  // mutex_ is taken before the timer queue's lock (deadlines are set and
  // cancelled under it; the queue calls ExpireWait with its own let go), and
  // never together with sync_mutex_, which is held around no call.
  mutable sys::Mutex mutex_;
  sys::CondVar room_;
  std::uint64_t used_ GUARDED_BY(mutex_) = 0;
  std::uint64_t next_sequence_ GUARDED_BY(mutex_) = 1;
  bool closed_ GUARDED_BY(mutex_) = false;
  std::list<RoomWaiter> room_waiters_ GUARDED_BY(mutex_);
  std::uint64_t last_waiter_ GUARDED_BY(mutex_) = 0;

  std::vector<std::string> blanks_ GUARDED_BY(mutex_);
  sys::CondVar blanks_low_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread filler_;  // started by Open, joined by the destructor

  sys::Mutex sync_mutex_;
  sys::CondVar synced_;
  std::uint64_t sync_requested_ GUARDED_BY(sync_mutex_) = 0;
  std::uint64_t sync_done_ GUARDED_BY(sync_mutex_) = 0;
  bool syncing_ GUARDED_BY(sync_mutex_) = false;

  // Deadlines of reservations waiting; last, so that it goes first.
  TimerQueue timers_;
};

}  // namespace qel::resource
