// Disk faults and power cuts under the local store and the S3 spool, played
// by a file system that fails chosen calls and rolls its folder back to what
// was synced.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cache/impl/in_mem_cache.h"
#include "log/service_log.h"
#include "resource/impl/file_manager.h"
#include "resource/impl/s3_spool.h"
#include "support/faulty_file_system.h"
#include "support/logged_root.h"

namespace qel::resource {
namespace {

using testing::FaultyFileSystem;
using Op = FaultyFileSystem::Op;

using testing::ReadFile;

// Every name below `dir`, relative to it, sorted; folders end in "/".
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::recursive_directory_iterator(dir)) {
    std::string name = std::filesystem::relative(item.path(), dir).string();
    if (item.is_directory()) name += "/";
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "\n  " + line;
  return text;
}

class FileFaultsTest : public ::testing::Test {
 protected:
  // A store over a fresh double that takes what the root holds now as durable.
  void NewStore() {
    store_.reset();
    disk_ = std::make_shared<FaultyFileSystem>(root_);
    store_ = std::make_unique<fileManager>(std::make_shared<cache::inMemCache>(), root_, ".",
                                           SmallFileCache::Limits{}, false, disk_);
  }

  // Saves `bytes` under `path`, whole or streamed in two pieces.
  UploadOutcome Save(const std::string& path, const std::string& bytes, bool streamed) {
    if (!streamed)
      return store_->Upload({std::make_shared<const std::string>(bytes), path, "text/plain"});
    auto stream = store_->BeginUpload();
    const std::size_t half = bytes.size() / 2;
    if (!stream->Append(bytes.substr(0, half)) || !stream->Append(bytes.substr(half)))
      return UploadOutcome::kFailed;  // what the save endpoint answers 500 for
    return stream->Commit(path);
  }

  std::string ReadLog() { return dir_.Log(); }

  testing::LoggedRoot dir_{"qel-faults"};
  const std::string root_ = dir_.path();
  std::shared_ptr<FaultyFileSystem> disk_;
  std::unique_ptr<fileManager> store_;
};

// Each fault fails the save, is logged under the operation operators filter
// on, and leaves no temporary file nor a folder half-made; the file that was
// there stays, unless only the folder's sync after placing the new one failed.
TEST_F(FileFaultsTest, DiskFaultsFailTheSaveAndLeaveNoTemporary) {
  struct Case {
    const char* name;
    bool streamed;
    const char* path;
    Op op;
    int nth;  // which call of `op` fails
    int err;
    const char* logged;  // after "[error]  ", ROOT standing for the upload root
    bool old_kept;
  };
  const Case cases[] = {
      {"no space mid-write", false, "a/b.txt", Op::kWrite, 1, ENOSPC,
       "write ROOT/a/b.txt: no space left on device", true},
      {"no space mid-write, streamed", true, "a/b.txt", Op::kWrite, 2, ENOSPC,
       "write upload: no space left on device", true},
      {"EIO at fdatasync", false, "a/b.txt", Op::kDataSync, 1, EIO,
       "write ROOT/a/b.txt: input/output error", true},
      {"EIO at fdatasync, streamed", true, "a/b.txt", Op::kDataSync, 1, EIO,
       "write ROOT/a/b.txt: input/output error", true},
      {"EIO at close", false, "a/b.txt", Op::kClose, 1, EIO,
       "close ROOT/a/b.txt: input/output error", true},
      {"renaming into place fails", false, "a/b.txt", Op::kRename, 1, EIO,
       "open ROOT/a/b.txt: input/output error", true},
      {"naming the streamed file fails", true, "a/b.txt", Op::kLink, 1, ENOTDIR,
       "open ROOT/a/b.txt: not a directory", true},
      {"folder sync after placing the file", false, "a/b.txt", Op::kSync, 1, EIO,
       "write ROOT/a/b.txt: input/output error", false},
      {"mkdir fails", false, "new/b.txt", Op::kMkdir, 1, EIO, "mkdir ROOT/new: input/output error",
       true},
      {"the new folder's name cannot be synced", true, "new/b.txt", Op::kSync, 1, EIO,
       "mkdir ROOT/new: input/output error", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_ + "/a");
    std::filesystem::remove_all(root_ + "/new");
    std::filesystem::create_directories(root_ + "/a");
    std::ofstream(root_ + "/a/b.txt") << "old content";
    const std::vector<std::string> before = Tree(root_);
    dir_.ClearLog();
    NewStore();
    disk_->FailNth(c.op, c.nth, c.err);
    EXPECT_EQ(Save(c.path, "new content, long enough to be cut in two", c.streamed),
              UploadOutcome::kFailed)
        << Joined(disk_->Trace());
    EXPECT_EQ(Tree(root_), before);
    if (c.old_kept) {
      EXPECT_EQ(ReadFile(root_ + "/a/b.txt"), "old content");
    }
    std::string logged = c.logged;
    if (logged.find("ROOT") != std::string::npos) logged.replace(logged.find("ROOT"), 4, root_);
    const std::string log = ReadLog();
    EXPECT_NE(log.find("[error]  " + logged + "\n"), std::string::npos) << log;
  }
}

// A streamed save that failed to write says why, and every later call on the
// stream gives the same reason instead of writing on.
TEST_F(FileFaultsTest, AFailedUploadStreamKeepsItsReason) {
  NewStore();
  disk_->FailNth(Op::kWrite, 2, ENOSPC);
  auto stream = store_->BeginUpload();
  ASSERT_TRUE(stream->Append("first piece").ok());
  const Status failed = stream->Append("second piece");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, ErrorCode::kIOError);
  EXPECT_EQ(failed.error().message, "write upload: no space left on device");
  for (const Status& later : {stream->Append("more"), stream->Restart()})
    EXPECT_EQ(later.error().message, failed.error().message);
  const auto view = stream->View();
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(view.error().message, failed.error().message);
  EXPECT_EQ(stream->Commit("a/b.txt"), UploadOutcome::kFailed);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/a/b.txt"));
}

// A power cut at any call of a save leaves the old content or the new one,
// never neither nor a mixture, and nothing but the file; once the save is
// acknowledged, the new content and every folder made on the way.
TEST_F(FileFaultsTest, APowerCutAtAnyCallLeavesTheOldOrTheNewFile) {
  struct Case {
    const char* name;
    bool streamed;
    const char* path;
    const char* old_content;  // null: nothing there before
  };
  const Case cases[] = {
      {"replacing", false, "a/b.txt", "old content"},
      {"replacing, streamed", true, "a/b.txt", "old content"},
      {"into new folders", false, "x/y/z/b.txt", nullptr},
      {"into new folders, streamed", true, "x/y/z/b.txt", nullptr},
  };
  const std::string fresh = "the new content of the file";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = root_ + "/" + c.path;
    auto reset = [&] {
      std::filesystem::remove_all(root_ + "/a");
      std::filesystem::remove_all(root_ + "/x");
      std::filesystem::create_directories(root_ + "/a");
      if (c.old_content) std::ofstream(file) << c.old_content;
      NewStore();
    };
    // How many calls the whole save makes, crash points included.
    reset();
    ASSERT_EQ(Save(c.path, fresh, c.streamed), UploadOutcome::kAccepted);
    const int calls = disk_->Calls();
    ASSERT_GT(calls, 5);
    ASSERT_LT(calls, 40);
    const std::vector<std::string> whole_trace = disk_->Trace();
    RecordProperty(std::string(c.name) + ": crash points", calls + 1);
    for (int cut = 1; cut <= calls + 1; ++cut) {
      SCOPED_TRACE("power cut at call " + std::to_string(cut) + " of" + Joined(whole_trace));
      reset();
      disk_->CutPowerAt(cut);
      const UploadOutcome outcome = Save(c.path, fresh, c.streamed);
      store_.reset();
      const std::vector<std::string> lost = disk_->Crash();
      const std::string left = ReadFile(file);
      const std::string old = c.old_content ? c.old_content : "<missing>";
      if (outcome == UploadOutcome::kAccepted) {
        EXPECT_EQ(left, fresh) << "acknowledged, then lost:" << Joined(lost);
      } else {
        EXPECT_TRUE(left == old || left == fresh) << left << "\nlost:" << Joined(lost);
      }
      // No temporary survives.
      for (const std::string& name : Tree(root_)) EXPECT_EQ(name.find(".tmp"), std::string::npos);
    }
  }
}

// A folder whose name could not be synced must not be taken as durable by the
// next save that finds it.
TEST_F(FileFaultsTest, AFolderWhoseSyncFailedIsMadeDurableByTheNextSave) {
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    std::filesystem::remove_all(root_ + "/new");
    NewStore();
    disk_->FailNth(Op::kSync, 1, EIO);  // the root's sync after mkdir new
    EXPECT_EQ(Save("new/b.txt", "first try", streamed), UploadOutcome::kFailed);
    ASSERT_EQ(Save("new/b.txt", "second try", streamed), UploadOutcome::kAccepted);
    store_.reset();
    const std::vector<std::string> lost = disk_->Crash();
    EXPECT_EQ(ReadFile(root_ + "/new/b.txt"), "second try") << "lost:" << Joined(lost);
  }
}

// The spool: a disk that fills up while a save is spooled refuses the save,
// and nothing of it is left to be uploaded, now or after a restart.
TEST_F(FileFaultsTest, NoSpaceWhileSpoolingRefusesTheSaveAndLeavesNothingToUpload) {
  const std::string dir = root_ + "/spool";
  auto disk = std::make_shared<FaultyFileSystem>(root_);
  {
    auto spool = Spool::Open(dir, 1 << 20, disk);
    ASSERT_TRUE(spool.ok()) << spool.error().message;
    auto entry = (*spool)->Reserve("a/b.png", "image/png", 6);
    ASSERT_TRUE(entry.ok());
    disk->FailNth(Op::kWrite, 2, ENOSPC);  // the content, after the head
    Status written = (*spool)->Write(*entry, "abcdef");
    ASSERT_FALSE(written.ok());
    EXPECT_NE(written.error().message.find("no space left on device"), std::string::npos)
        << written.error().message;
    // Out of room, not broken: the store answers the saver to come back.
    EXPECT_EQ(written.error().code, ErrorCode::kUnavailable);
    EXPECT_EQ((*spool)->used_bytes(), 0u);
    // The next save goes through.
    auto next = (*spool)->Reserve("a/c.png", "image/png", 3);
    ASSERT_TRUE(next.ok());
    ASSERT_TRUE((*spool)->Write(*next, "xyz").ok());
  }
  auto reopened = Spool::Open(dir, 1 << 20, disk);
  ASSERT_TRUE(reopened.ok());
  std::vector<SpoolEntry> recovered = (*reopened)->TakeRecovered();
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].path, "a/c.png");
  EXPECT_EQ((*reopened)->Read(recovered[0]).value().bytes(), "xyz");
  EXPECT_TRUE(std::filesystem::is_empty(dir + "/torn"));
}

// A power cut while a save was written into one of the spool's ready-made
// blank files leaves part of it there, under the blank's name: the next
// start sets it aside as torn, from where it lies, and uploads nothing of it.
TEST_F(FileFaultsTest, ABlankWrittenInPartIsSetAsideAsTorn) {
  const std::string dir = root_ + "/spool";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/blank-1-0") << std::string("QELSPL1\0", 8) << "cut short";
  auto spool = Spool::Open(dir, 1 << 20);
  ASSERT_TRUE(spool.ok()) << spool.error().message;
  EXPECT_TRUE((*spool)->TakeRecovered().empty());
  EXPECT_FALSE(std::filesystem::exists(dir + "/blank-1-0"));
  EXPECT_EQ(ReadFile(dir + "/torn/blank-1-0"), std::string("QELSPL1\0", 8) + "cut short");
  EXPECT_EQ((*spool)->used_bytes(), 0u);
}

}  // namespace
}  // namespace qel::resource
