/*
 * Keeps accepted saves in a folder until their owner removes them or sets them aside, one
 * checksummed file per save. A save first reserves bytes, at once, by waiting or through a
 * callback, and gets its sequence number. Write then makes the file durable, Read maps and
 * verifies it, and Remove or SetAside gives the bytes back, which lets waiting reservations in. A
 * background thread keeps empty files ready so that writers can skip a folder sync. Open locks the
 * folder, decodes what an earlier run left and continues the numbering above it. One mutex guards
 * the accounting, another the shared folder syncs.
 */
#include "resource/impl/s3_spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>

#include "log/service_log.h"
#include "metrics/service_metrics.h"
#include "sys/backoff.h"
#include "sys/fd_io.h"
#include "sys/system_error_text.h"

namespace qel::resource {

namespace {

// Entries are written in the second form, which adds the save's version;
// entries of the first form (left by an earlier release) are read as
// version 0, older than any versioned save.
constexpr char kMagic[8] = {'Q', 'E', 'L', 'S', 'P', 'L', '2', '\0'};
constexpr char kMagicV1[8] = {'Q', 'E', 'L', 'S', 'P', 'L', '1', '\0'};
// 8 bytes of magic, three 64-bit fields, three 32-bit fields, the 64-bit version and a 32-bit
// checksum: 8 + 24 + 12 + 8 + 4 = 56. The first form lacks the version, hence 48. A change of
// layout needs a new magic, or files already on disk would be misread.
constexpr std::size_t kHeadBytes = 56;
constexpr std::size_t kHeadBytesV1 = 48;
constexpr std::string_view kSuffix = ".entry";
constexpr std::uint32_t kMaxTextBytes = 1 << 20;  // a path or a type longer than this is damage
constexpr std::string_view kBlankPrefix = "blank-";
// The filler wakes when 32 or fewer blanks are left and adds up to 64 at a time, so a pool at 32
// grows to 96, and one folder sync pays for the whole batch.
constexpr std::size_t kBlanksLow = 32, kBlanksBatch = 64;

// Continues a checksum: Crc(Crc(0, a), b) equals the checksum of a and b joined, which lets the
// head, path and type be summed without copying them together. zlib returns its start value for a
// null pointer, so a view without data in mid-chain would lose the sum so far.
std::uint32_t Crc(std::uint32_t crc, std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// Lowest byte first whatever the machine's own order, so that the file format does not depend on
// the host. Put32 stores 0x01020304 as 04 03 02 01.
void Put64(char* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<char>(v >> (8 * i));
}
void Put32(char* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(v >> (8 * i));
}
// The cast to unsigned char matters: where char is signed, a byte of 0x80 would otherwise widen to
// all ones above it and spoil the higher bytes.
std::uint64_t Get64(const char* at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(at[i]);
  return v;
}
std::uint32_t Get32(const char* at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(at[i]);
  return v;
}

}  // namespace

// Layout of the head: magic, sequence, acceptance time, content size, path
// length, type length, content checksum, version (not in the first form),
// then the checksum of all that plus the path and type that follow it.
std::string EncodeSpoolHead(const SpoolEntry& entry, std::uint32_t content_crc) {
  std::string head(kHeadBytes, '\0');
  std::memcpy(head.data(), kMagic, 8);
  Put64(head.data() + 8, entry.sequence);
  Put64(head.data() + 16, static_cast<std::uint64_t>(entry.accepted_unix_ms));
  Put64(head.data() + 24, entry.size);
  // The lengths fit 32 bits because NewEntry refuses texts above kMaxTextBytes before an entry can
  // be reserved.
  Put32(head.data() + 32, static_cast<std::uint32_t>(entry.path.size()));
  Put32(head.data() + 36, static_cast<std::uint32_t>(entry.mime_type.size()));
  Put32(head.data() + 40, content_crc);
  Put64(head.data() + 44, entry.version);
  std::uint32_t crc = Crc(0, std::string_view(head.data(), kHeadBytes - 4));
  crc = Crc(crc, entry.path);
  crc = Crc(crc, entry.mime_type);
  // The sum covers the head up to its own last four bytes, then the texts, so it is stored after
  // everything else is in place. It includes the content checksum, which ties the content to this
  // head.
  Put32(head.data() + kHeadBytes - 4, crc);
  head += entry.path;
  head += entry.mime_type;
  return head;
}

// `bytes` needs to hold only the head and its texts; `file_bytes` is the length of the whole file.
// With a path of 3 bytes, a type of 9 and content of 100, the second form puts the path at 56, the
// type at 59 and the content at 68, and the file must be exactly 168 bytes long. On success the
// entry's size is therefore known to lie within the file.
Result<SpoolHead> DecodeSpoolHead(std::string_view bytes, std::uint64_t file_bytes) {
  if (bytes.size() < 8) return Error{"no entry head"};
  const bool first_form = std::memcmp(bytes.data(), kMagicV1, 8) == 0;
  if (!first_form && std::memcmp(bytes.data(), kMagic, 8) != 0) return Error{"no entry head"};
  const std::size_t head_bytes = first_form ? kHeadBytesV1 : kHeadBytes;
  if (bytes.size() < head_bytes) return Error{"no entry head"};
  const char* h = bytes.data();
  const std::uint32_t path_len = Get32(h + 32), mime_len = Get32(h + 36);
  // The lengths are used before the checksum can vouch for them. This bound keeps their 32-bit sum
  // from overflowing in the substr below.
  if (path_len > kMaxTextBytes || mime_len > kMaxTextBytes) return Error{"damaged head"};
  if (bytes.size() < head_bytes + path_len + mime_len) return Error{"head cut short"};
  std::uint32_t crc = Crc(0, bytes.substr(0, head_bytes - 4));
  crc = Crc(crc, bytes.substr(head_bytes, path_len + mime_len));
  if (crc != Get32(h + head_bytes - 4)) return Error{"head checksum mismatch"};
  SpoolHead head;
  // In the first form the checksum sits at offset 44, so reading a version there would give
  // nonsense.
  head.entry.version = first_form ? 0 : Get64(h + 44);
  head.entry.sequence = Get64(h + 8);
  head.entry.accepted_unix_ms = static_cast<std::int64_t>(Get64(h + 16));
  head.entry.size = Get64(h + 24);
  head.entry.path.assign(bytes.substr(head_bytes, path_len));
  head.entry.mime_type.assign(bytes.substr(head_bytes + path_len, mime_len));
  head.content_crc = Get32(h + 40);
  // A damaged size could make the sum wrap around to the file's length; the
  // reader would then take content from before the head.
  const std::uint64_t texts_end = head_bytes + path_len + mime_len;
  if (head.entry.size > std::numeric_limits<std::uint64_t>::max() - texts_end)
    return Error{"damaged head"};
  head.entry.file_bytes = texts_end + head.entry.size;
  // Catches a file whose head is intact but whose content was cut short or has bytes after it. The
  // content's own checksum is not checked here, only in Spool::Read.
  if (file_bytes != head.entry.file_bytes)
    return Error{"holds " + std::to_string(file_bytes) + " bytes, not " +
                 std::to_string(head.entry.file_bytes)};
  return head;
}

// Makes the decoder's checks except the one on the file's length, so an entry that lost part of
// its content still yields its path. An empty result means the head cannot be relied on.
std::string PathOfIntactHead(std::string_view bytes) {
  if (bytes.size() < 8) return "";
  const bool first_form = std::memcmp(bytes.data(), kMagicV1, 8) == 0;
  if (!first_form && std::memcmp(bytes.data(), kMagic, 8) != 0) return "";
  const std::size_t head_bytes = first_form ? kHeadBytesV1 : kHeadBytes;
  if (bytes.size() < head_bytes) return "";
  const std::uint32_t path_len = Get32(bytes.data() + 32), mime_len = Get32(bytes.data() + 36);
  if (path_len > kMaxTextBytes || mime_len > kMaxTextBytes) return "";
  if (bytes.size() < head_bytes + path_len + mime_len) return "";
  std::uint32_t crc = Crc(0, bytes.substr(0, head_bytes - 4));
  crc = Crc(crc, bytes.substr(head_bytes, path_len + mime_len));
  if (crc != Get32(bytes.data() + head_bytes - 4)) return "";
  return std::string(bytes.substr(head_bytes, path_len));
}

namespace {

// The first bytes of an open entry file: its head with the path and type
// the head says follow it (as far as the file goes), none of the content.
bool ReadHeadBytes(int fd, std::uint64_t file_bytes, std::string& bytes) {
  bytes.assign(std::min<std::uint64_t>(file_bytes, kHeadBytes), '\0');
  std::size_t got = 0;
  if (ReadFull(fd, bytes.data(), bytes.size(), got) != 0) return false;
  bytes.resize(got);
  if (got < kHeadBytes) return true;
  // Both forms keep the lengths at the same place; a damaged length is
  // bounded here and refused by the decoder.
  const std::uint64_t texts = std::min<std::uint64_t>(Get32(bytes.data() + 32), kMaxTextBytes) +
                              std::min<std::uint64_t>(Get32(bytes.data() + 36), kMaxTextBytes);
  // Counts from the longer head in both forms. A first-form file may thus bring up to 8 bytes from
  // beyond its texts, which do no harm because the decoder goes by that form's own head length.
  const std::uint64_t want = std::min<std::uint64_t>(file_bytes, kHeadBytes + texts);
  if (want <= got) return true;
  bytes.resize(want);
  std::size_t more = 0;
  if (ReadFull(fd, bytes.data() + got, want - got, more) != 0) return false;
  bytes.resize(got + more);
  return true;
}

bool OutOfRoom(int err) {
  return err == ENOSPC || err == EDQUOT;
}

// The sequence number of an entry file name "<digits>.entry", or 0.
std::uint64_t SequenceOf(std::string_view name) {
  if (!name.ends_with(kSuffix)) return 0;
  name.remove_suffix(kSuffix.size());
  std::uint64_t sequence = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), sequence);
  if (ec != std::errc() || end != name.data() + name.size()) return 0;
  return sequence;
}

bool IsBlankName(std::string_view name) {
  return name.starts_with(kBlankPrefix);
}

// The names come in no particular order, and a folder that cannot be opened looks like an empty
// one. Subfolders, upload records and the probe file drop out because their names give sequence 0.
std::vector<std::string> EntryNames(const std::string& dir, bool with_blanks = false) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return names;
  while (dirent* item = ::readdir(listing)) {
    if (SequenceOf(item->d_name) > 0 || (with_blanks && IsBlankName(item->d_name)))
      names.emplace_back(item->d_name);
  }
  ::closedir(listing);
  return names;
}

// Wall-clock time, since it is written to disk and must mean something after a restart. Deadlines
// in this class use the steady clock instead.
std::int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The source is left without a mapping, so exactly one object unmaps it. bytes_ points into the
// mapping and must not be used once the owning object is gone.
SpoolContent::SpoolContent(SpoolContent&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      bytes_(std::exchange(other.bytes_, {})) {}

SpoolContent& SpoolContent::operator=(SpoolContent&& other) noexcept {
  // Without this test a self-assignment would unmap the content and then keep pointing at it.
  if (this != &other) {
    if (base_ != nullptr) ::munmap(base_, mapped_);
    base_ = std::exchange(other.base_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    bytes_ = std::exchange(other.bytes_, {});
  }
  return *this;
}

SpoolContent::~SpoolContent() {
  if (base_ != nullptr) ::munmap(base_, mapped_);
}

Spool::Spool(std::string dir, std::uint64_t max_bytes, UniqueFd dir_fd,
             std::shared_ptr<fs::FileSystem> fs)
    : dir_(std::move(dir)), max_bytes_(max_bytes), dir_fd_(std::move(dir_fd)), fs_(std::move(fs)) {}

// The flag is set under the mutex so that the filler cannot test it, miss the notification and
// sleep on. The join has to come before the members go, because the thread works on this object
// through a plain pointer.
Spool::~Spool() {
  {
    sys::MutexLock lock(mutex_);
    stopping_ = true;
  }
  blanks_low_.NotifyAll();
  if (filler_.joinable()) filler_.join();
}

// Never waits for the filler: an empty string tells Write to create a file of its own. The file
// handed out is gone from the pool and belongs to the caller, used or not.
std::string Spool::TakeBlank() {
  sys::MutexLock lock(mutex_);
  if (blanks_.size() <= kBlanksLow) blanks_low_.NotifyOne();
  if (blanks_.empty()) return "";
  std::string blank = std::move(blanks_.back());
  blanks_.pop_back();
  return blank;
}

// Body of the filler thread. Files are created and synced without holding mutex_, so a slow disk
// does not stop reservations. Blanks join the pool only after the folder sync, and Write counts on
// that when it skips the sync.
void Spool::FillBlanks() {
  // Names unique across runs, so that files set aside never collide.
  const std::string stem =
      dir_ + "/" + std::string(kBlankPrefix) + std::to_string(NowUnixMs()) + "-";
  std::uint64_t next = 0;
  // While the disk refuses, it is asked again less and less often.
  sys::Backoff refused(
      {std::chrono::seconds(1), std::chrono::seconds(30), sys::Jitter::kDecorrelated});
  for (;;) {
    {
      sys::MutexLock lock(mutex_);
      while (!stopping_ && blanks_.size() > kBlanksLow) blanks_low_.Wait(mutex_);
      if (stopping_) return;
    }
    std::vector<std::string> made;
    // A refusal partway through ends the batch, but the files made so far are still synced and
    // used. Only an empty batch or a failed sync counts as the disk refusing.
    for (std::size_t i = 0; i < kBlanksBatch; ++i) {
      std::string name = stem + std::to_string(next++);
      if (!fs_->OpenAt(AT_FDCWD, name, O_WRONLY | O_CREAT | O_EXCL, 0600)) break;
      made.push_back(std::move(name));
    }
    if (made.empty() || SyncDirectory() != 0) {
      // The disk refuses: writers create their files themselves meanwhile.
      for (const std::string& name : made) (void)fs_->UnlinkAt(AT_FDCWD, name, 0);
      const auto retry_at = std::chrono::steady_clock::now() + refused.Next();
      sys::MutexLock lock(mutex_);
      // Writers that find the pool low notify this condition too; the loop goes back to sleep
      // until retry_at, so their demand does not shorten the pause.
      while (!stopping_ && blanks_low_.WaitUntil(mutex_, retry_at)) {
      }
      continue;
    }
    refused.Reset();
    sys::MutexLock lock(mutex_);
    for (std::string& name : made) blanks_.push_back(std::move(name));
  }
}

// Twenty digits hold the largest 64-bit number, so the names sort as text in the order of their
// sequences: 42 becomes "00000000000000000042.entry".
std::string Spool::FileOf(std::uint64_t sequence) const {
  char name[32];
  std::snprintf(name, sizeof name, "%020llu", static_cast<unsigned long long>(sequence));
  return dir_ + "/" + name + std::string(kSuffix);
}

std::string Spool::UploadFileOf(std::uint64_t sequence) const {
  std::string name = FileOf(sequence);
  name.resize(name.size() - kSuffix.size());
  return name + ".upload";
}

// Keeps the id of the entry's multipart upload beside it, and an empty id deletes the record. The
// id goes to a temporary file that is synced before the rename, so after a crash the final name
// never stands for a half-written id.
Status Spool::RecordUpload(const SpoolEntry& entry, std::string_view upload_id) {
  const std::string name = UploadFileOf(entry.sequence);
  if (upload_id.empty()) {
    // A removal lost in a crash leaves an id whose abort S3 answers with
    // NoSuchUpload: harmless, so no sync.
    if (int err = fs_->UnlinkAt(AT_FDCWD, name, 0); err != 0 && err != ENOENT)
      return Error{"spool: cannot remove " + name + ": " + SystemErrorText(err),
                   ErrorCode::kIOError};
    return Status::Ok();
  }
  const std::string temp = name + ".new";
  auto fail = [&](const std::string& what, int err) -> Status {
    (void)fs_->UnlinkAt(AT_FDCWD, temp, 0);
    return Error{"spool: cannot " + what + " " + temp + ": " + SystemErrorText(err),
                 ErrorCode::kIOError};
  };
  fs::Opened opened = fs_->OpenAt(AT_FDCWD, temp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!opened) return fail("create", opened.err);
  UniqueFd fd = std::move(opened.fd);
  if (int err = fs_->Write(fd.get(), std::string(upload_id) + "\n")) return fail("write", err);
  if (int err = fs_->DataSync(fd.get())) return fail("sync", err);
  if (int err = fs_->Close(fd)) return fail("close", err);
  if (int err = fs_->RenameAt(AT_FDCWD, temp, AT_FDCWD, name)) return fail("rename", err);
  if (int err = SyncDirectory()) return fail("sync the folder of", err);
  return Status::Ok();
}

// An empty string stands for no record, an unreadable one and a malformed one alike. The closing
// newline proves the line is complete; one that does not end within 2048 bytes is refused.
std::string Spool::RecordedUpload(const SpoolEntry& entry) const {
  fs::Opened opened = fs_->OpenAt(AT_FDCWD, UploadFileOf(entry.sequence), O_RDONLY);
  if (!opened) return "";
  // Upload ids are short; a file that is not one line of printable text is
  // not one of ours.
  std::string bytes(2048, '\0');
  std::size_t got = 0;
  if (ReadFull(opened.fd.get(), bytes.data(), bytes.size(), got) != 0) return "";
  bytes.resize(got);
  if (bytes.empty() || bytes.back() != '\n') return "";
  bytes.pop_back();
  for (char c : bytes)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return "";
  return bytes;
}

// The order matters: the lock comes before anything in the folder is judged or moved, and the
// filler starts last, when the pool, the accounting and the next sequence are set.
Result<std::unique_ptr<Spool>> Spool::Open(std::string dir, std::uint64_t max_bytes,
                                           std::shared_ptr<fs::FileSystem> fs) {
  auto fail = [&](const std::string& what, int err) {
    return Error{"spool " + dir + ": " + what + ": " + SystemErrorText(err), ErrorCode::kIOError};
  };
  if (dir.empty()) return Error{"spool: no folder given", ErrorCode::kInvalidArgument};
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // Makes only the last folder of the path; its parents must exist. EEXIST is also the answer when
  // a plain file has the name, which the O_DIRECTORY open then refuses.
  if (int err = fs->MkdirAt(AT_FDCWD, dir, 0700); err != 0 && err != EEXIST)
    return fail("cannot create", err);
  fs::Opened dir_fd = fs->OpenAt(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY);
  if (!dir_fd) return fail("not a directory", dir_fd.err);
  // One instance per spool: two would give their entries the same names and
  // upload, remove and replay each other's. The lock lives as long as the
  // folder's descriptor, that is as long as the spool, and ends with the
  // process however it ends.
  if (::flock(dir_fd.fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      std::string where = dir;
      if (char cwd[4096]; where.front() != '/' && ::getcwd(cwd, sizeof cwd) != nullptr)
        where = std::string(cwd) + "/" + where;
      return Error{"spool " + where +
                       " is in use by another running instance; give each instance its own "
                       "S3_SPOOL_DIR",
                   ErrorCode::kRefused};
    }
    return fail("cannot lock", err);
  }
  for (const char* sub : {"failed", "torn"}) {
    const std::string path = dir + "/" + sub;
    if (int err = fs->MkdirAt(AT_FDCWD, path, 0700); err != 0 && err != EEXIST)
      return fail("cannot create " + path, err);
  }
  // Writable means an entry can be created here, whatever the mode bits say.
  const std::string probe = dir + "/.probe";
  if (fs::Opened probe_fd = fs->OpenAt(AT_FDCWD, probe, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      !probe_fd)
    return fail("not writable", probe_fd.err);
  (void)fs->UnlinkAt(AT_FDCWD, probe, 0);

  std::unique_ptr<Spool> spool(new Spool(dir, max_bytes, std::move(dir_fd.fd), fs));
  // Set-aside files count too. If a number were given out again, a later SetAside could rename its
  // file over the one kept there.
  std::uint64_t highest = 0;
  for (const char* sub : {"/failed", "/torn"})
    for (const std::string& name : EntryNames(dir + sub))
      highest = std::max(highest, SequenceOf(name));

  // Listed in full before the loop, which moves damaged files out of the folder as it goes.
  std::vector<std::string> names = EntryNames(dir, /*with_blanks=*/true);
  std::vector<SpoolEntry> found;
  for (const std::string& name : names) {
    const bool blank_name = IsBlankName(name);
    const std::uint64_t sequence = SequenceOf(name);
    highest = std::max(highest, sequence);
    const std::string file = dir + "/" + name;
    UniqueFd fd = std::move(fs->OpenAt(AT_FDCWD, file, O_RDONLY).fd);
    struct stat st {};
    Result<SpoolHead> head = Error{"cannot be read"};
    if (fd.valid() && ::fstat(fd.get(), &st) == 0 && blank_name && st.st_size == 0) {
      sys::MutexLock lock(spool->mutex_);  // not shared yet: uncontended
      spool->blanks_.push_back(file);      // never written: still a blank
      continue;
    }
    std::string bytes;
    if (fd.valid() && ::fstat(fd.get(), &st) == 0 &&
        ReadHeadBytes(fd.get(), static_cast<std::uint64_t>(st.st_size), bytes))
      head = DecodeSpoolHead(bytes, static_cast<std::uint64_t>(st.st_size));
    // A blank written in full whose new name was lost in a crash is an
    // entry like any other.
    if (head && !blank_name && head->entry.sequence != sequence)
      head = Error{"named for another sequence"};
    if (!head) {
      // file_bytes stays 0 because nothing has been counted for this file yet, so the Release
      // inside SetAside takes nothing off.
      SpoolEntry torn;
      torn.sequence = sequence;
      torn.file = file;
      const std::string moved = spool->SetAside(torn, /*torn=*/true);
      // The path tells the operator which save is gone, when the head says.
      const std::string held = PathOfIntactHead(bytes);
      log::Print("spool: entry " + file + (held.empty() ? "" : " (a save of " + held + ")") + " " +
                 head.error().message + "; set aside as " + moved);
      continue;
    }
    head->entry.file = file;
    // For an entry still under its blank name, this is the only place where its number is seen.
    highest = std::max(highest, head->entry.sequence);
    found.push_back(std::move(head->entry));
  }
  std::sort(found.begin(), found.end(),
            [](const SpoolEntry& a, const SpoolEntry& b) { return a.sequence < b.sequence; });
  {
    sys::MutexLock lock(spool->mutex_);  // not shared yet: uncontended
    // The sum may exceed max_bytes_, for instance after the limit was lowered. Nothing is dropped
    // then; new reservations wait until enough entries are gone.
    for (const SpoolEntry& entry : found) spool->used_ += entry.file_bytes;
    spool->next_sequence_ = highest + 1;
  }
  spool->recovered_ = std::move(found);
  Spool* raw = spool.get();
  spool->filler_ = std::thread([raw] { raw->FillBlanks(); });
  return spool;
}

// Hands over the entries in order of sequence. A second call gets none, and no lock is taken.
std::vector<SpoolEntry> Spool::TakeRecovered() {
  return std::move(recovered_);
}

// Reads only the heads in the "failed" folder and takes each file's modification time, stamped by
// SetAside, as the time of failure. One result remains per path: the highest version, and among
// equal versions the latest failure. Versions 3 and 5 of a path give 5 even if 3 failed later.
// Files that cannot be read or decoded are passed over.
std::vector<FailedSave> Spool::FailedSince(std::int64_t since_unix_ms) const {
  std::map<std::string, FailedSave> newest;
  const std::string folder = dir_ + "/failed";
  for (const std::string& name : EntryNames(folder)) {
    fs::Opened opened = fs_->OpenAt(AT_FDCWD, folder + "/" + name, O_RDONLY);
    if (!opened) continue;
    struct stat st {};
    std::string bytes;
    if (::fstat(opened.fd.get(), &st) != 0 ||
        !ReadHeadBytes(opened.fd.get(), static_cast<std::uint64_t>(st.st_size), bytes))
      continue;
    Result<SpoolHead> head = DecodeSpoolHead(bytes, static_cast<std::uint64_t>(st.st_size));
    if (!head) continue;
    const std::int64_t failed_ms =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    if (failed_ms < since_unix_ms) continue;
    FailedSave save{head->entry.path, head->entry.version, failed_ms};
    auto [it, fresh] = newest.emplace(save.path, save);
    if (!fresh && (save.version > it->second.version ||
                   (save.version == it->second.version && failed_ms > it->second.failed_unix_ms)))
      it->second = std::move(save);
  }
  std::vector<FailedSave> saves;
  for (auto& [path, save] : newest) saves.push_back(std::move(save));
  return saves;
}

// Leaves the sequence at its default; it is assigned with the bytes, under the mutex, once there
// is room.
Result<SpoolEntry> Spool::NewEntry(std::string_view path, std::string_view mime_type,
                                   std::uint64_t size) {
  if (path.size() > kMaxTextBytes || mime_type.size() > kMaxTextBytes)
    return Error{"spool: path or type too long", ErrorCode::kInvalidArgument};
  SpoolEntry entry;
  entry.path.assign(path);
  entry.mime_type.assign(mime_type);
  entry.size = size;
  entry.file_bytes = kHeadBytes + path.size() + mime_type.size() + size;
  return entry;
}

// An empty spool takes an entry of any size, since one larger than the limit would otherwise wait
// for ever. With a limit of 100, an entry of 150 enters at used_ 0, and the next waits until it is
// released.
bool Spool::HasRoomLocked(std::uint64_t file_bytes) const {
  return used_ == 0 || used_ + file_bytes <= max_bytes_;
}

// Blocks the calling thread. The bytes stay counted until Write fails or the entry is removed or
// set aside.
Result<SpoolEntry> Spool::Reserve(std::string_view path, std::string_view mime_type,
                                  std::uint64_t size,
                                  std::chrono::steady_clock::time_point deadline) {
  Result<SpoolEntry> entry = NewEntry(path, mime_type, size);
  if (!entry) return entry;
  {
    sys::MutexLock lock(mutex_);
    // Those waiting without a thread asked first.
    const auto room = [&]() REQUIRES(mutex_) {
      return room_waiters_.empty() && HasRoomLocked(entry->file_bytes);
    };
    while (!closed_ && !room()) {
      if (!room_.WaitUntil(mutex_, deadline)) break;
    }
    if (closed_) return Error{"spool closed", ErrorCode::kUnavailable};
    // Tested once more after a timeout, so room that came just at the deadline is still taken.
    if (!room()) return Error{"spool full: no room came in time", ErrorCode::kTimeout};
    used_ += entry->file_bytes;
    entry->sequence = next_sequence_++;
  }
  return entry;
}

// Calls `reserved` once, either on this thread before returning or later from whichever thread
// frees room, expires the wait or closes the spool. The lock is released first, because the
// callback may well call the spool again.
void Spool::ReserveAsync(std::string_view path, std::string_view mime_type, std::uint64_t size,
                         std::chrono::steady_clock::time_point deadline, Reserved reserved) {
  Result<SpoolEntry> entry = NewEntry(path, mime_type, size);
  if (!entry) return reserved(std::move(entry));
  sys::MutexLock lock(mutex_);
  if (closed_) {
    lock.Unlock();
    return reserved(Error{"spool closed", ErrorCode::kUnavailable});
  }
  if (room_waiters_.empty() && HasRoomLocked(entry->file_bytes)) {
    used_ += entry->file_bytes;
    entry->sequence = next_sequence_++;
    lock.Unlock();
    return reserved(std::move(entry));
  }
  // The timer holds an id and not a reference: by the time it fires the waiter may have been
  // granted room and erased, and ExpireWait then finds nothing.
  const std::uint64_t id = ++last_waiter_;
  RoomWaiter& waiter =
      room_waiters_.emplace_back(RoomWaiter{id, std::move(*entry), std::move(reserved)});
  if (deadline != std::chrono::steady_clock::time_point::max())
    waiter.timer = timers_.At(deadline, [this, id] { ExpireWait(id); });
}

// Strictly first come, first served, so small saves cannot starve a large one. With a limit of 100
// and 90 used, a first waiter of 30 also holds back a second of 5; once 20 are released, the first
// brings the total to 100 and the second waits on. Callbacks are only collected here, for the
// caller to run after unlocking.
void Spool::GrantRoomLocked(ReadyReservations& ready) {
  while (!room_waiters_.empty() && HasRoomLocked(room_waiters_.front().entry.file_bytes)) {
    RoomWaiter& first = room_waiters_.front();
    timers_.Cancel(first.timer);
    used_ += first.entry.file_bytes;
    first.entry.sequence = next_sequence_++;
    ready.emplace_back(std::move(first.reserved), std::move(first.entry));
    room_waiters_.pop_front();
  }
}

void Spool::ExpireWait(std::uint64_t id) {
  ReadyReservations ready;
  {
    sys::MutexLock lock(mutex_);
    const auto it = std::find_if(room_waiters_.begin(), room_waiters_.end(),
                                 [id](const RoomWaiter& w) { return w.id == id; });
    if (it == room_waiters_.end()) return;
    ready.emplace_back(std::move(it->reserved),
                       Error{"spool full: no room came in time", ErrorCode::kTimeout});
    room_waiters_.erase(it);
    // The first waiter, gone now, may have held up smaller ones that fit.
    GrantRoomLocked(ready);
  }
  // Threads in Reserve stand back while the queue has waiters, so they must look again whenever it
  // may have emptied.
  room_.NotifyAll();
  for (auto& [reserved, outcome] : ready) reserved(std::move(outcome));
}

// Needs an entry from a reservation. On success the save survives a crash and entry.file names its
// file. On failure the file is deleted and the reserved bytes are already given back, so the
// caller must not release them again through Remove or SetAside.
Status Spool::Write(SpoolEntry& entry, std::string_view data) {
  entry.accepted_unix_ms = NowUnixMs();
  const std::string name = FileOf(entry.sequence);
  const std::string blank = TakeBlank();
  std::string file = blank.empty() ? name : blank;
  auto fail = [&](const std::string& what, int err) -> Status {
    (void)fs_->UnlinkAt(AT_FDCWD, file, 0);
    Release(entry.file_bytes);
    return Error{"spool: " + what + " " + file + ": " + SystemErrorText(err),
                 OutOfRoom(err) ? ErrorCode::kUnavailable : ErrorCode::kIOError};
  };
  fs::Opened opened = blank.empty() ? fs_->OpenAt(AT_FDCWD, file, O_WRONLY | O_CREAT | O_EXCL, 0600)
                                    : fs_->OpenAt(AT_FDCWD, file, O_WRONLY);
  if (!opened) return fail("cannot create", opened.err);
  UniqueFd fd = std::move(opened.fd);
  // The time of acceptance must be set by now, as the head and its checksum include it.
  const std::string head = EncodeSpoolHead(entry, Crc(0, data));
  if (int err = fs_->Write(fd.get(), head)) return fail("cannot write", err);
  if (int err = fs_->Write(fd.get(), data)) return fail("cannot write", err);
  if (int err = fs_->DataSync(fd.get())) return fail("cannot sync", err);
  if (int err = fs_->Close(fd)) return fail("cannot close", err);
  // A blank's name was synced by the filler, so syncing the data is enough. The rename is neither
  // synced nor required to succeed: Open recognises an entry under its blank name by the sequence
  // in its head.
  if (blank.empty()) {
    // No blank was ready: this file's name needs a sync of its own.
    if (int err = SyncDirectory()) return fail("cannot sync the folder of", err);
  } else if (fs_->RenameAt(AT_FDCWD, file, AT_FDCWD, name) == 0) {
    file = name;
  }
  entry.file = file;
  return Status::Ok();
}

// Shares one sync among many callers. If A holds ticket 1 and is syncing while B and C take 2 and
// 3, A's sync covers only 1; then B syncs for both and C returns without one of its own. On
// failure only the thread that made the call gets the error, and those waiting try again
// themselves.
int Spool::SyncDirectory() {
  sys::MutexLock lock(sync_mutex_);
  const std::uint64_t ticket = ++sync_requested_;
  while (sync_done_ < ticket) {
    if (syncing_) {
      synced_.Wait(sync_mutex_);
      continue;
    }
    // This writer syncs for everyone who asked so far.
    syncing_ = true;
    // Fixed before the lock is dropped: a request that arrives during the sync may concern a
    // change made after it began, and has to wait for the next one.
    const std::uint64_t covers = sync_requested_;
    lock.Unlock();
    const int err = fs_->Sync(dir_fd_.get());
    lock.Lock();
    syncing_ = false;
    if (err == 0) sync_done_ = std::max(sync_done_, covers);
    synced_.NotifyAll();
    if (err != 0) return err;
  }
  return 0;
}

// Maps the file and checks both checksums on each call, which means reading all of the content. On
// success the returned SpoolContent owns the mapping, which outlasts the descriptor; each failure
// after the mapping unmaps it here.
Result<SpoolContent> Spool::Read(const SpoolEntry& entry) const {
  const std::string file = entry.file.empty() ? FileOf(entry.sequence) : entry.file;
  auto fail = [&](const std::string& what) {
    return Error{"spool entry " + file + ": " + what, ErrorCode::kIOError};
  };
  fs::Opened opened = fs_->OpenAt(AT_FDCWD, file, O_RDONLY);
  if (!opened) return fail(SystemErrorText(opened.err));
  UniqueFd fd = std::move(opened.fd);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(SystemErrorText(errno));
  const auto file_bytes = static_cast<std::uint64_t>(st.st_size);
  if (file_bytes < kHeadBytesV1) return fail("cut short");
  void* base = ::mmap(nullptr, file_bytes, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) return fail(SystemErrorText(errno));
  ::madvise(base, file_bytes, MADV_SEQUENTIAL);
  std::string_view all(static_cast<const char*>(base), file_bytes);
  Result<SpoolHead> head = DecodeSpoolHead(all, file_bytes);
  std::string reason;
  if (!head) {
    reason = head.error().message;
  } else if (head->entry.sequence != entry.sequence || head->entry.path != entry.path) {
    reason = "holds another save";
  } else {
    std::string_view data = all.substr(file_bytes - head->entry.size);
    if (Crc(0, data) == head->content_crc) return SpoolContent(base, file_bytes, data);
    reason = "content checksum mismatch";
  }
  ::munmap(base, file_bytes);
  return fail(reason);
}

// The bytes are given back whether or not the files could be deleted. Nothing is synced, so after
// a crash the entry may reappear and be recovered by Open; SyncRemovals makes a run of removals
// durable with one sync.
void Spool::Remove(const SpoolEntry& entry) {
  (void)fs_->UnlinkAt(AT_FDCWD, UploadFileOf(entry.sequence), 0);
  (void)fs_->UnlinkAt(AT_FDCWD, entry.file.empty() ? FileOf(entry.sequence) : entry.file, 0);
  Release(entry.file_bytes);
}

void Spool::SyncRemovals() {
  (void)SyncDirectory();
}

// Moves the file to "failed" or "torn" under its own name and returns the new path. Files there no
// longer count against max_bytes_, neither now nor after a restart.
std::string Spool::SetAside(const SpoolEntry& entry, bool torn) {
  // Where the file is: a blank whose new name was lost has no sequence name.
  const std::string from = entry.file.empty() ? FileOf(entry.sequence) : entry.file;
  const std::string to = dir_ + (torn ? "/torn" : "/failed") + from.substr(from.rfind('/'));
  // Read before the record is deleted below; afterwards the log is the only place that still names
  // the open upload.
  if (const std::string open_upload = RecordedUpload(entry); !open_upload.empty()) {
    log::Print("spool: entry " + from + " leaves multipart upload " + open_upload +
               " open in S3 (its abort failed)");
  }
  (void)fs_->UnlinkAt(AT_FDCWD, UploadFileOf(entry.sequence), 0);
  if (int err = fs_->RenameAt(AT_FDCWD, from, AT_FDCWD, to)) {
    log::Print("spool: cannot move " + from + " to " + to + ": " + SystemErrorText(err));
  } else if (!torn) {
    // When it failed, so that a restart remembers the failure as long as
    // the running process would.
    (void)::utimensat(AT_FDCWD, to.c_str(), nullptr, 0);
  }
  if (torn) metrics::SpoolEntryTorn();
  (void)SyncDirectory();
  Release(entry.file_bytes);
  return to;
}

// Ends all waiting, by threads and by callbacks, and refuses new reservations. Those already
// granted are unaffected: their entries can still be written, read and removed.
void Spool::Close() {
  std::list<RoomWaiter> waiters;
  {
    sys::MutexLock lock(mutex_);
    closed_ = true;
    waiters.swap(room_waiters_);
    for (const RoomWaiter& w : waiters) timers_.Cancel(w.timer);
  }
  room_.NotifyAll();
  for (RoomWaiter& w : waiters) w.reserved(Error{"spool closed", ErrorCode::kUnavailable});
}

// Each freed byte passes through here. Queued waiters are served under the lock, before threads in
// Reserve are woken. The subtraction stops at 0, as an unsigned total would otherwise wrap round
// and block the spool. Callbacks run last, on the releasing thread.
void Spool::Release(std::uint64_t bytes) {
  ReadyReservations ready;
  {
    sys::MutexLock lock(mutex_);
    used_ -= std::min(used_, bytes);
    GrantRoomLocked(ready);
  }
  room_.NotifyAll();
  for (auto& [reserved, outcome] : ready) reserved(std::move(outcome));
}

std::uint64_t Spool::used_bytes() const {
  sys::MutexLock lock(mutex_);
  return used_;
}

}  // namespace qel::resource
