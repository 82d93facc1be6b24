#include "resource/impl/file_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cache/impl/in_mem_cache.h"
#include "log/service_log.h"
#include "support/logged_root.h"

namespace qel::resource {
namespace {

using namespace std::chrono_literals;

TEST(ResolveStorePath, ResolvesUnderTheRoot) {
  struct Case {
    const char* root;
    const char* store_path;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"/srv/files", "a/b.png", "/srv/files/a/b.png"},
      {"/srv/files", "/a//b.png", "/srv/files/a/b.png"},
      {"/srv/files", "./a/../b.png", "/srv/files/b.png"},
      {"/srv/files", "a/..", "/srv/files"},
      {"/srv/files", "", "/srv/files"},
      {"/srv/files", ".", "/srv/files"},
      {"/srv/files", "../b.png", nullptr},
      {"/srv/files", "a/../../b.png", nullptr},
      {"/srv/files", "/../b.png", nullptr},
      {"/srv/files/", "a/", "/srv/files/a"},
      {"files", "a/b.png", "files/a/b.png"},
      {"./files/", "a", "files/a"},
      {"../files", "a", "../files/a"},
      {"/", "a", "/a"},
      {"/", "", "/"},
      {"", "a/b", "a/b"},
      {"", "", "."},
      {"/srv/x/../files", "a", "/srv/files/a"},
  };
  for (const auto& c : cases) {
    auto got = ResolveStorePath(c.root, c.store_path);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.root << " + " << c.store_path;
    } else {
      ASSERT_TRUE(got.has_value()) << c.root << " + " << c.store_path;
      EXPECT_EQ(*got, c.want) << c.root << " + " << c.store_path;
    }
  }
}

class FileManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetPrefix("[Qel]");
    store_ = std::make_unique<fileManager>(std::make_shared<cache::inMemCache>(), root_);
  }

  UploadOutcome Put(const std::string& path, const std::string& bytes) {
    return store_->Upload({std::make_shared<const std::string>(bytes), path, "image/png"});
  }
  std::string ReadLog() { return dir_.Log(); }
  std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        names.push_back(e->d_name);
    ::closedir(d);
    return names;
  }

  testing::LoggedRoot dir_{"qel-store"};
  const std::string root_ = dir_.path();
  std::unique_ptr<fileManager> store_;
};

TEST_F(FileManagerTest, UploadThenDownloadRoundTripsAndReplacesWholly) {
  ASSERT_EQ(Put("/a//b.png", std::string(10000, 'x')), UploadOutcome::kAccepted);
  ASSERT_EQ(Put("a/b.png", "short"), UploadOutcome::kAccepted);
  auto got = store_->Download({}, "a/b.png");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "short");
  // No temporary file is left beside the target.
  EXPECT_EQ(Entries(root_ + "/a"), std::vector<std::string>{"b.png"});
  EXPECT_EQ(ReadLog(), "");

  ASSERT_EQ(Put("empty", ""), UploadOutcome::kAccepted);
  auto empty = store_->Download({}, "empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST_F(FileManagerTest, CreatedDirectoriesAreSearchableAndFilesKeepTheirBits) {
  mode_t old_mask = ::umask(022);
  ASSERT_EQ(Put("x/y/z.bin", "1"), UploadOutcome::kAccepted);
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((root_ + "/x/y/z.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_EQ(::chmod((root_ + "/x/y/z.bin").c_str(), 0600), 0);
  ASSERT_EQ(Put("x/y/z.bin", "2"), UploadOutcome::kAccepted);
  ASSERT_EQ(::stat((root_ + "/x/y/z.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::umask(old_mask);
}

TEST_F(FileManagerTest, RefusedAndFailedUploadsAreReportedAndLogged) {
  EXPECT_EQ(Put("../escape.png", "x"), UploadOutcome::kRefusedPath);
  EXPECT_EQ(Put("a/../../escape.png", "x"), UploadOutcome::kRefusedPath);
  EXPECT_TRUE(Entries(root_).empty());
  EXPECT_FALSE(store_->Download({}, "../escape.png").ok());

  // The root itself is a directory: nothing is written, not even a temporary file.
  EXPECT_EQ(Put("", "x"), UploadOutcome::kRefusedPath);
  EXPECT_EQ(Put("a/..", "x"), UploadOutcome::kRefusedPath);
  EXPECT_TRUE(Entries(root_).empty());

  // A parent that is a file: the directory step and the write are both
  // logged, whole or streamed; placing the file is reported as opening it,
  // whatever call the store places it with.
  ASSERT_EQ(Put("file", "x"), UploadOutcome::kAccepted);
  EXPECT_EQ(Put("file/inner.png", "x"), UploadOutcome::kRefusedPath);
  auto stream = store_->BeginUpload();
  ASSERT_TRUE(stream->Append("x"));
  EXPECT_EQ(stream->Commit("file/inner.png"), UploadOutcome::kRefusedPath);
  stream.reset();
  EXPECT_EQ(Entries(root_), std::vector<std::string>{"file"});

  std::string log = ReadLog();
  // Every line is a service-log line: prefix, date, time, then the message.
  std::istringstream lines(log);
  const std::regex service_line(R"(\[Qel\]\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[error\]  \S.*)");
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count)
    EXPECT_TRUE(std::regex_match(line, service_line)) << line;
  EXPECT_EQ(count, 8) << log;
  EXPECT_NE(log.find("[error]  store path \"../escape.png\" leads out of the upload root"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[error]  open " + root_ + ": is a directory"), std::string::npos) << log;
  EXPECT_NE(log.find("[error]  mkdir " + root_ + "/file: not a directory"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[error]  open " + root_ + "/file/inner.png: not a directory"),
            std::string::npos)
      << log;
  // Each failure once per save, under the names operators filter on.
  for (const std::string op : {"mkdir ", "open "}) {
    const std::string line = "[error]  " + op + root_ + "/file";
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    EXPECT_EQ(n, 2u) << op << log;
  }
  EXPECT_EQ(log.find("]  link "), std::string::npos) << log;
  EXPECT_EQ(log.find("]  rename "), std::string::npos) << log;
}

TEST_F(FileManagerTest, DownloadFailsForMissingFilesAndDirectories) {
  ASSERT_EQ(Put("d/f", "x"), UploadOutcome::kAccepted);
  EXPECT_FALSE(store_->Download({}, "missing").ok());
  EXPECT_FALSE(store_->Download({}, "d").ok());
  EXPECT_FALSE(store_->Download({}, "").ok());
}

TEST_F(FileManagerTest, PresignLinksAreEncodedStorePaths) {
  struct Case {
    const char* path;
    const char* link;
  };
  const Case cases[] = {
      {"a/b.png", "/get?path=a/b.png"},
      {"A-Z_a.z~0/9", "/get?path=A-Z_a.z~0/9"},
      {"a b.png", "/get?path=a%20b.png"},
      {"x&y#z+%.png", "/get?path=x%26y%23z%2B%25.png"},
      {"../never/stored", "/get?path=../never/stored"},
      {"caf\xc3\xa9", "/get?path=caf%C3%A9"},
      {"", "/get?path="},
  };
  for (const auto& c : cases) {
    auto link = store_->Presign({}, c.path);
    ASSERT_TRUE(link.ok());
    EXPECT_EQ(*link, c.link);
  }
}

TEST_F(FileManagerTest, PathsWithNulBytesAreRefused) {
  ASSERT_EQ(Put("victim", "original"), UploadOutcome::kAccepted);
  const std::string with_nul("victim\0.png", 11);
  EXPECT_EQ(Put(with_nul, "overwritten"), UploadOutcome::kRefusedPath);
  EXPECT_EQ(store_->Download({}, "victim").value(), "original");
  EXPECT_FALSE(store_->Download({}, with_nul).ok());
  EXPECT_FALSE(ResolveStorePath(root_, with_nul).has_value());
  EXPECT_NE(ReadLog().find("[error]  store path \"victim\\x00.png\" holds a NUL byte\n"),
            std::string::npos)
      << ReadLog();
}

// The service's own .env lies in its working directory; here the upload root
// plays that directory.
TEST_F(FileManagerTest, TheServicesSettingsFileIsNeverServedNorWritten) {
  fileManager store(std::make_shared<cache::inMemCache>(), root_, /*service_dir=*/root_);
  const std::string secrets = "AWS_SECRET_ACCESS_KEY=not-for-clients\n";
  ASSERT_EQ(Put("sub/.env", "a file of the caller's"), UploadOutcome::kAccepted);
  for (const char* path : {".env", "./.env", "/.env", "//.env", "a/../.env", "sub/../.env"}) {
    SCOPED_TRACE(path);
    ::unlink((root_ + "/.env").c_str());
    // Not there yet: a save must not create it for the next start to load.
    EXPECT_EQ(store.Upload({std::make_shared<const std::string>("PROFILE=x"), path, "t"}),
              UploadOutcome::kRefusedPath);
    EXPECT_NE(::access((root_ + "/.env").c_str(), F_OK), 0);
    std::ofstream(root_ + "/.env") << secrets;
    EXPECT_EQ(store.Upload({std::make_shared<const std::string>("PROFILE=x"), path, "t"}),
              UploadOutcome::kRefusedPath);
    EXPECT_FALSE(store.Download({}, path).ok());
    EXPECT_FALSE(store.Fetch({}, path).ok());
  }
  std::ifstream in(root_ + "/.env");
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), secrets);
  // Nor under another name.
  ASSERT_EQ(::symlink(".env", (root_ + "/alias").c_str()), 0);
  EXPECT_FALSE(store.Download({}, "alias").ok());
  // A .env elsewhere is an ordinary stored file.
  EXPECT_EQ(store.Download({}, "sub/.env").value(), "a file of the caller's");
  EXPECT_EQ(store_->Download({}, ".env").value(), secrets);  // not this process's directory
}

// Rewrites the file in place, as an outside writer might: same inode, same
// size, no rename.
void RewriteInPlace(const std::string& file, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

std::string Fetched(fileManager& store, const std::string& path) {
  auto got = store.Fetch({}, path);
  return got ? got->bytes : "<" + got.error().message + ">";
}

// Fetches `path` until the store keeps it in memory, which it does once the
// file has settled (see SmallFileCache); every fetch must give `want`.
::testing::AssertionResult FetchedAndKept(fileManager& store, const std::string& path,
                                          const std::string& want) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    const std::string got = Fetched(store, path);
    if (got != want) return ::testing::AssertionFailure() << path << " gave " << got;
    if (store.FetchWithoutBlocking(path)) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() > deadline)
      return ::testing::AssertionFailure() << path << " was not kept within 5 s";
    std::this_thread::sleep_for(5ms);
  }
}

TEST_F(FileManagerTest, SmallFilesRewrittenWithinOneTimestampTickAreServedAnew) {
  // Fetched right after its write, then rewritten in place with the same
  // size: on kernels with coarse file timestamps often within one tick, so no
  // stat mark moves, and nothing read that fresh may be kept. (Kernels from
  // 6.13 stamp a change after a stat finely; there the marks always move.)
  const std::string file = root_ + "/tick.txt";
  int same_tick = 0;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    const std::string before = "before " + std::to_string(round % 10);
    const std::string after = "after! " + std::to_string(round % 10);
    std::ofstream(file, std::ios::trunc) << before;
    struct stat first {
    }, second{};
    ASSERT_EQ(Fetched(*store_, "tick.txt"), before);
    ::stat(file.c_str(), &first);
    RewriteInPlace(file, after);
    ::stat(file.c_str(), &second);
    same_tick += first.st_ctim.tv_sec == second.st_ctim.tv_sec &&
                 first.st_ctim.tv_nsec == second.st_ctim.tv_nsec;
    ASSERT_EQ(Fetched(*store_, "tick.txt"), after);
  }
  RecordProperty("rewrites within one tick", same_tick);
}

// Saves of one path in quick succession, whole and streamed, all of one
// size: the file system's clock moves in ticks and would often give a new
// file the time of the one it replaces, while size and time are all that
// tells the versions apart (they make the entity tag).
TEST_F(FileManagerTest, EachSaveOfAPathIsStampedLaterThanTheFileItReplaces) {
  auto saved_time = [&](const std::string& bytes, bool streamed) -> std::int64_t {
    if (streamed) {
      auto stream = store_->BeginUpload();
      EXPECT_TRUE(stream->Append(bytes));
      EXPECT_EQ(stream->Commit("v.txt"), UploadOutcome::kAccepted);
    } else {
      EXPECT_EQ(Put("v.txt", bytes), UploadOutcome::kAccepted);
    }
    auto fetched = store_->Fetch({}, "v.txt");
    EXPECT_TRUE(fetched.ok());
    if (!fetched.ok()) return 0;
    EXPECT_EQ(fetched->bytes, bytes);
    return fetched->modified_ns;
  };
  std::int64_t previous = saved_time("version 100", false);
  for (int round = 101; round < 300; ++round) {
    SCOPED_TRACE(round);
    const std::int64_t now = saved_time("version " + std::to_string(round), round % 2 == 0);
    ASSERT_GT(now, previous);
    previous = now;
  }
  // A time an outside writer set ahead of the clock is passed as well.
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/v.txt").c_str(), &st), 0);
  const timespec ahead[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + 3600, 999999999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + "/v.txt").c_str(), ahead, 0), 0);
  const std::int64_t set_ahead = (st.st_mtim.tv_sec + 3601) * std::int64_t{1000000000} - 1;
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    const std::int64_t now = saved_time(streamed ? "version 301" : "version 300", streamed);
    EXPECT_GT(now, set_ahead);
  }
}

TEST_F(FileManagerTest, KeptSmallFilesSeeOutsideWritersAndOwnSaves) {
  // Files settle after 20 ms here, so they are kept at once in the test.
  fileManager store(std::make_shared<cache::inMemCache>(), root_, root_,
                    {64 * 1024, 1 << 20, 20ms});
  const std::string file = root_ + "/kept.txt";
  std::ofstream(file) << "version 1";
  ASSERT_TRUE(FetchedAndKept(store, "kept.txt", "version 1"));
  ASSERT_EQ(store.small_files().total_bytes(), 9u);  // kept

  // Same size, and the modification time set back to what it was: only the
  // change time tells.
  struct stat old {};
  ASSERT_EQ(::stat(file.c_str(), &old), 0);
  RewriteInPlace(file, "version 2");
  const timespec times[2] = {old.st_atim, old.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(Fetched(store, "kept.txt"), "version 2");

  // Replaced by rename from outside, same size.
  ASSERT_TRUE(FetchedAndKept(store, "kept.txt", "version 2"));
  std::ofstream(root_ + "/next") << "version 3";
  ASSERT_EQ(::rename((root_ + "/next").c_str(), file.c_str()), 0);
  EXPECT_EQ(Fetched(store, "kept.txt"), "version 3");

  // Saved through the store, and removed.
  ASSERT_TRUE(FetchedAndKept(store, "kept.txt", "version 3"));
  ASSERT_EQ(store.Upload({std::make_shared<const std::string>("version 4"), "kept.txt", "t"}),
            UploadOutcome::kAccepted);
  EXPECT_EQ(Fetched(store, "kept.txt"), "version 4");
  ASSERT_EQ(::unlink(file.c_str()), 0);
  EXPECT_FALSE(store.Fetch({}, "kept.txt").ok());

  // Whatever is kept, the settings file stays refused, also when a kept
  // name is turned into a link to it.
  std::ofstream(root_ + "/.env") << "SECRET=1";
  std::ofstream(root_ + "/public") << "SECRET=2";
  ASSERT_TRUE(FetchedAndKept(store, "public", "SECRET=2"));
  ASSERT_EQ(::unlink((root_ + "/public").c_str()), 0);
  ASSERT_EQ(::symlink(".env", (root_ + "/public").c_str()), 0);
  EXPECT_FALSE(store.Fetch({}, "public").ok());
  EXPECT_FALSE(store.Fetch({}, ".env").ok());
}

TEST_F(FileManagerTest, UploadStreamsAppearWholeOnlyWhenCommitted) {
  fileManager store(std::make_shared<cache::inMemCache>(), root_, root_,
                    {64 * 1024, 1 << 20, 20ms});
  ASSERT_EQ(Put("a/b.bin", "old bytes"), UploadOutcome::kAccepted);
  ASSERT_EQ(::chmod((root_ + "/a/b.bin").c_str(), 0600), 0);
  ASSERT_TRUE(FetchedAndKept(store, "a/b.bin", "old bytes"));  // kept in memory now

  auto stream = store.BeginUpload();
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(stream->Append("dropped"));
  ASSERT_TRUE(stream->Restart());
  const std::string big(3 << 20, 'z');  // past the point where disk writes start
  ASSERT_TRUE(stream->Append("new "));
  ASSERT_TRUE(stream->Append(big));
  EXPECT_EQ(stream->View().value(), "new " + big);
  // Nothing to be seen before the commit, nothing left beside it after.
  EXPECT_EQ(Entries(root_), std::vector<std::string>{"a"});
  EXPECT_EQ(Entries(root_ + "/a"), std::vector<std::string>{"b.bin"});
  EXPECT_EQ(Fetched(store, "a/b.bin"), "old bytes");
  ASSERT_EQ(stream->Commit("a/b.bin"), UploadOutcome::kAccepted);
  EXPECT_EQ(store.Download({}, "a/b.bin").value(), "new " + big);
  EXPECT_EQ(Entries(root_ + "/a"), std::vector<std::string>{"b.bin"});
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/a/b.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // the replaced file's bits

  // Into folders that do not exist yet; a small file replaced is served anew.
  stream = store.BeginUpload();
  ASSERT_TRUE(stream->Append("small"));
  ASSERT_EQ(stream->Commit("new/dir/c.txt"), UploadOutcome::kAccepted);
  EXPECT_EQ(Fetched(store, "new/dir/c.txt"), "small");
  ASSERT_TRUE(FetchedAndKept(store, "new/dir/c.txt", "small"));
  stream = store.BeginUpload();
  ASSERT_TRUE(stream->Append("SMALL"));
  ASSERT_EQ(stream->Commit("new/dir/c.txt"), UploadOutcome::kAccepted);
  EXPECT_EQ(Fetched(store, "new/dir/c.txt"), "SMALL");

  // Refused paths store nothing, and a stream dropped uncommitted leaves nothing.
  std::ofstream(root_ + "/.env") << "SECRET=1";
  for (const std::string& path : {std::string("../out.txt"), std::string(".env"),
                                  std::string("sub/../.env"), std::string("x\0y", 3)}) {
    SCOPED_TRACE(path);
    stream = store.BeginUpload();
    ASSERT_TRUE(stream->Append("PROFILE=evil"));
    EXPECT_EQ(stream->Commit(path), UploadOutcome::kRefusedPath);
  }
  stream = store.BeginUpload();
  ASSERT_TRUE(stream->Append("never committed"));
  stream.reset();
  std::vector<std::string> top = Entries(root_);
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{".env", "a", "new"}));
  EXPECT_EQ(Entries(root_ + "/new/dir"), std::vector<std::string>{"c.txt"});
  std::ifstream env(root_ + "/.env");
  std::string kept;
  std::getline(env, kept);
  EXPECT_EQ(kept, "SECRET=1");
}

using testing::ReadFile;

void MakeDirs(const std::string& dir) {
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
}

// Links out of the upload root are not followed unless the operator asks
// for it; links that stay inside it are followed either way, relative or
// absolute, for reads and writes.
TEST_F(FileManagerTest, SymlinksOutOfTheRootAreFollowedOnlyWhenConfigured) {
  struct Read {
    const char* path;
    const char* confined;  // what a store that does not follow reads
    const char* following;
  };
  const Read reads[] = {
      {"leak", nullptr, "outside secret"},
      {"leak-relative", nullptr, "outside secret"},
      {"out/secret", nullptr, "outside secret"},
      {"x/out/secret", nullptr, "outside secret"},
      {"alias", "inside", "inside"},
      {"alias-absolute", "inside", "inside"},
      {"linkdir/file", "inside", "inside"},
      {"linkdir-absolute/file", "inside", "inside"},
      {"x/to-real/file", "inside", "inside"},
  };
  struct Write {
    const char* path;
    const char* lands_confined;  // where the bytes land, relative to the root's parent
    const char* lands_following;
  };
  const Write writes[] = {
      {"out/new.txt", nullptr, "outside/new.txt"},
      {"out/deep/new.txt", nullptr, "outside/deep/new.txt"},
      {"x/out/new2.txt", nullptr, "outside/new2.txt"},
      {"linkdir/new.txt", "root/real/new.txt", "root/real/new.txt"},
      {"linkdir-absolute/abs.txt", "root/real/abs.txt", "root/real/abs.txt"},
      {"x/to-real/new2.txt", "root/real/new2.txt", "root/real/new2.txt"},
      // A link as the last element is replaced, never written through.
      {"leak", "root/leak", "root/leak"},
  };
  for (bool follow : {false, true}) {
    SCOPED_TRACE(follow ? "following" : "confined");
    const std::string base = root_ + (follow ? "/following" : "/confined");
    const std::string root = base + "/root";
    const std::string outside = base + "/outside";
    MakeDirs(root + "/real");
    MakeDirs(root + "/x");
    MakeDirs(outside);
    std::ofstream(outside + "/secret") << "outside secret";
    std::ofstream(root + "/real/file") << "inside";
    ASSERT_EQ(::symlink((outside + "/secret").c_str(), (root + "/leak").c_str()), 0);
    ASSERT_EQ(::symlink("../outside/secret", (root + "/leak-relative").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/out").c_str()), 0);
    ASSERT_EQ(::symlink("../../outside", (root + "/x/out").c_str()), 0);
    ASSERT_EQ(::symlink("real/file", (root + "/alias").c_str()), 0);
    ASSERT_EQ(::symlink((root + "/real/file").c_str(), (root + "/alias-absolute").c_str()), 0);
    ASSERT_EQ(::symlink("real", (root + "/linkdir").c_str()), 0);
    ASSERT_EQ(::symlink((root + "/real").c_str(), (root + "/linkdir-absolute").c_str()), 0);
    ASSERT_EQ(::symlink("../real", (root + "/x/to-real").c_str()), 0);
    fileManager store(std::make_shared<cache::inMemCache>(), root, root, {}, follow);

    for (const Read& r : reads) {
      SCOPED_TRACE(r.path);
      const char* want = follow ? r.following : r.confined;
      auto got = store.Download({}, r.path);
      auto fetched = store.Fetch({}, r.path);
      if (want) {
        EXPECT_EQ(got.ok() ? *got : got.error().message, want);
        EXPECT_EQ(fetched.ok() ? fetched->bytes : fetched.error().message, want);
      } else {
        EXPECT_FALSE(got.ok()) << *got;
        EXPECT_FALSE(fetched.ok()) << fetched->bytes;
      }
    }
    for (const Write& w : writes) {
      SCOPED_TRACE(w.path);
      const char* lands = follow ? w.lands_following : w.lands_confined;
      const std::string bytes = std::string("saved as ") + w.path;
      const UploadOutcome whole =
          store.Upload({std::make_shared<const std::string>(bytes), w.path, "t"});
      EXPECT_EQ(whole, lands ? UploadOutcome::kAccepted : UploadOutcome::kRefusedPath);
      if (lands) {
        EXPECT_EQ(ReadFile(base + "/" + lands), bytes);
      }
      // Streamed saves take the same way.
      auto stream = store.BeginUpload();
      ASSERT_TRUE(stream->Append(bytes + " streamed"));
      EXPECT_EQ(stream->Commit(w.path), whole);
      if (lands) {
        EXPECT_EQ(ReadFile(base + "/" + lands), bytes + " streamed");
      }
    }
    // The link replaced became a file of its own, with a new file's bits
    // (not a link's 0777).
    struct stat replaced {};
    ASSERT_EQ(::lstat((root + "/leak").c_str(), &replaced), 0);
    EXPECT_TRUE(S_ISREG(replaced.st_mode));
    EXPECT_NE(replaced.st_mode & 0777, 0777u);
    // Nothing was written outside the root unless links were followed.
    EXPECT_EQ(ReadFile(outside + "/secret"), "outside secret");
    std::vector<std::string> outside_entries = Entries(outside);
    std::sort(outside_entries.begin(), outside_entries.end());
    const std::vector<std::string> want_outside =
        follow ? std::vector<std::string>{"deep", "new.txt", "new2.txt", "secret"}
               : std::vector<std::string>{"secret"};
    EXPECT_EQ(outside_entries, want_outside);
  }
  const std::string log = ReadLog();
  EXPECT_NE(log.find("[error]  open " + root_ +
                     "/confined/root/out/new.txt: leads out of the upload root"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("/following/"), std::string::npos) << log;
}

// A folder on the way to a save is swapped back and forth with a link to
// the service directory while saves of "sub/.env" run: whichever the kernel
// sees, the service's own .env is never replaced.
TEST_F(FileManagerTest, SwappingAFolderForALinkNeverReachesTheSettingsFile) {
  const std::string secrets = "AWS_SECRET_ACCESS_KEY=not-for-clients\n";
  for (const std::string& link : {std::string("."), root_}) {
    SCOPED_TRACE(link);
    fileManager store(std::make_shared<cache::inMemCache>(), root_, /*service_dir=*/root_);
    std::ofstream(root_ + "/.env", std::ios::trunc) << secrets;
    std::system(("rm -rf '" + root_ + "/sub' '" + root_ + "/sub-link'").c_str());
    ASSERT_EQ(::mkdir((root_ + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(link.c_str(), (root_ + "/sub-link").c_str()), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
      const std::string a = root_ + "/sub", b = root_ + "/sub-link";
      while (!stop.load()) {
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
      }
    });
    int accepted = 0, turned_away = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < deadline; ++i) {
      UploadOutcome outcome;
      if (i % 2 == 0) {
        outcome =
            store.Upload({std::make_shared<const std::string>("PROFILE=evil"), "sub/.env", "t"});
      } else {
        auto stream = store.BeginUpload();
        ASSERT_TRUE(stream->Append("PROFILE=evil"));
        outcome = stream->Commit("sub/.env");
      }
      (outcome == UploadOutcome::kAccepted ? accepted : turned_away)++;
      ASSERT_EQ(ReadFile(root_ + "/.env"), secrets) << "after " << i << " saves";
    }
    stop = true;
    swapper.join();
    EXPECT_GT(swaps.load(), 0);
    EXPECT_GT(accepted, 0);  // the folder was a folder at times: those saves went through
    EXPECT_GT(turned_away, 0);
    RecordProperty("saves accepted / turned away",
                   std::to_string(accepted) + " / " + std::to_string(turned_away));
  }
}

TEST(LocalFolderFactory, WarnsWhenTheUploadRootHoldsTheServicesSettings) {
  char tmpl[] = "/tmp/qel-cwd-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string log_path = dir + ".log";
  const int log_fd = ::open(log_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  log::SetOutputFd(log_fd);
  auto cache = std::make_shared<cache::inMemCache>();
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  auto quiet = newLocalFolder(cache, std::chrono::hours(1), {});  // no .env yet
  std::ofstream(".env") << "PROFILE=legacy\n";
  auto warned = newLocalFolder(cache, std::chrono::hours(1), {});
  auto apart = newLocalFolder(cache, std::chrono::hours(1), {.root = "elsewhere"});
  ASSERT_EQ(::chdir(cwd), 0);
  log::SetOutputFd(2);
  ::close(log_fd);
  std::ifstream in(log_path);
  std::stringstream log;
  log << in.rdbuf();
  std::system(("rm -rf '" + dir + "' '" + log_path + "'").c_str());
  const std::string text = log.str();
  const std::string warning = "[warning]  the upload root is the working directory";
  const size_t first = text.find(warning);
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << text;  // once
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST(LocalFolderFactory, UploadPathOrWorkingDirectory) {
  auto cache = std::make_shared<cache::inMemCache>();
  auto store = newLocalFolder(cache, std::chrono::hours(1), {.root = "relative/root"});
  EXPECT_EQ(dynamic_cast<fileManager&>(*store).root(), "relative/root");
  store = newLocalFolder(cache, std::chrono::hours(1), {});
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(dynamic_cast<fileManager&>(*store).root(), cwd);
  EXPECT_FALSE(dynamic_cast<fileManager&>(*newLocalFolder(cache, 1h, {})).follows_symlinks());
  EXPECT_TRUE(
      dynamic_cast<fileManager&>(*newLocalFolder(cache, 1h, {.root = "", .follow_symlinks = true}))
          .follows_symlinks());

  // From the settings, as start-up reads them.
  struct Case {
    config::Variables vars;
    std::string root;  // empty: the working directory
    bool follows;
  };
  const Case cases[] = {
      {{}, "", false},
      {{{"UPLOAD_PATH", ""}}, "", false},
      {{{"UPLOAD_PATH", "relative/root"}}, "relative/root", false},
      {{{"UPLOAD_PATH", "."}}, ".", false},
      {{{"UPLOAD_FOLLOW_SYMLINKS", "true"}}, "", true},
      {{{"UPLOAD_FOLLOW_SYMLINKS", "1"}}, "", true},
      {{{"UPLOAD_FOLLOW_SYMLINKS", "false"}}, "", false},
      {{{"PROFILE", "S3"}}, "", false},  // the flag is case-sensitive: a folder store
  };
  for (const Case& c : cases) {
    auto settings = config::Load(c.vars, 1024);
    ASSERT_TRUE(settings) << settings.error().message;
    auto made = NewManager(cache, 1h, *settings);
    ASSERT_TRUE(made);
    auto* folder = dynamic_cast<fileManager*>(made->get());
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->root(), c.root.empty() ? std::string(cwd) : c.root);
    EXPECT_EQ(folder->follows_symlinks(), c.follows);
  }
}

}  // namespace
}  // namespace qel::resource
