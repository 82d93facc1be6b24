// The S3 store's spool, retries, pending table and URL caching, over scripted
// object primitives whose uploads the test holds and releases. The transfers
// themselves are tested against the S3 peer elsewhere.

#include "resource/impl/aws_manager.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "cache/impl/in_mem_cache.h"
#include "log/service_log.h"
#include "metrics/service_metrics.h"
#include "support/faulty_file_system.h"
#include "support/wall_clock.h"

namespace qel::resource {
namespace {

using namespace std::chrono_literals;

// Uploads succeed unless the path is in `failing` (for good) or has
// transient failures left; with `hold` set, each upload waits until the test
// releases it. Records the order of uploads and the most that ever ran at once.
class ScriptedObjects final : public ObjectOperations {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false;
    int released = 0;  // uploads allowed to finish
    int started = 0;
    std::vector<std::string> uploaded;  // in the order they started
    std::map<std::string, bool> failing;
    std::map<std::string, int> transient;  // failures that may pass, left per path
    std::map<std::string, std::string> stored;
    std::map<std::string, std::vector<std::string>> history;  // what each path was given, in order
    std::map<std::string, std::uint64_t> versions;            // of what is stored
    std::map<std::string, std::vector<std::uint64_t>> version_history;
    int running = 0, max_running = 0;
    std::atomic<int> presigns{0};
    std::atomic<int> presign_failures_left{0};
    // No credentials held yet: only the blocking presign can sign.
    std::atomic<bool> no_credentials_held{false};
    bool throw_on_upload = false;
    bool away = false;  // S3 refuses every connection: uploads and probes fail
    int probes = 0;
    // Uploads of these paths open a multipart upload of that id and fail,
    // leaving it open (as if its abort failed too).
    std::map<std::string, std::string> leave_open;
    std::vector<std::string> found_open;  // what each upload found recorded
    std::vector<bool> sweeps;             // whether each upload was told to sweep
  };

  explicit ScriptedObjects(std::shared_ptr<State> state) : state_(std::move(state)) {}

  Status upload(std::string_view path, std::string_view data, std::string_view,
                const Ticket& ticket) override {
    std::unique_lock<std::mutex> lock(state_->mutex);
    const int me = state_->started++;
    const bool fail = state_->failing.count(std::string(path)) > 0;  // decided as it starts
    int& transient = state_->transient[std::string(path)];
    const bool fail_for_now = transient > 0;
    if (fail_for_now) --transient;
    state_->uploaded.emplace_back(path);
    state_->max_running = std::max(state_->max_running, ++state_->running);
    state_->changed.notify_all();
    state_->changed.wait(lock, [&] { return !state_->hold || state_->released > me; });
    --state_->running;
    if (state_->throw_on_upload) throw std::runtime_error("upload blew up");
    if (ticket.recorded_upload) state_->found_open.push_back(ticket.recorded_upload());
    state_->sweeps.push_back(ticket.sweep);
    if (auto open = state_->leave_open.find(std::string(path)); open != state_->leave_open.end()) {
      if (Status kept = ticket.record_upload(open->second); !kept) return kept;
      return Error{"UploadPart: connection refused", ErrorCode::kUnavailable};
    }
    if (ticket.record_upload) {
      if (Status forgot = ticket.record_upload(""); !forgot) return forgot;
    }
    if (state_->away) return Error{"PutObject: connection refused", ErrorCode::kUnavailable};
    if (fail) return Error{"S3 answered 403 AccessDenied", ErrorCode::kRefused};
    if (fail_for_now) return Error{"S3 answered 503 SlowDown", ErrorCode::kUnavailable};
    if (ticket.before_final) {
      if (Status go = ticket.before_final(); !go) return go;
    }
    state_->stored[std::string(path)] = std::string(data);
    state_->versions[std::string(path)] = ticket.version;
    state_->version_history[std::string(path)].push_back(ticket.version);
    state_->history[std::string(path)].emplace_back(data);
    return Status::Ok();
  }

  Result<std::string> presign(std::string_view path, std::chrono::nanoseconds) override {
    if (state_->presign_failures_left.fetch_sub(1) > 0) return Error{"cannot sign"};
    return "https://s3.test/" + std::string(path) + "?n=" + std::to_string(++state_->presigns);
  }

  Result<std::string> presignWithoutWaiting(std::string_view path,
                                            std::chrono::nanoseconds expiration) override {
    if (state_->no_credentials_held)
      return Error{"no credentials held yet", ErrorCode::kWouldBlock};
    return presign(path, expiration);
  }

  Status Probe(std::string_view) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->probes;
    state_->changed.notify_all();
    if (state_->away) return Error{"HeadBucket: connection refused", ErrorCode::kUnavailable};
    return Status::Ok();
  }

  Result<std::uint64_t> StoredVersion(std::string_view path) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->versions.find(std::string(path));
    return it == state_->versions.end() ? std::uint64_t{0} : it->second;
  }

  Result<std::string> download(std::string_view path) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->stored.find(std::string(path));
    if (it == state_->stored.end()) return Error{"NoSuchKey"};
    return it->second;
  }

 private:
  std::shared_ptr<State> state_;
};

// A URL cache that counts what it is asked.
class CountingCache final : public cache::Manager {
 public:
  Result<std::string> Get(std::string_view key) override {
    ++gets;
    return inner.Get(key);
  }
  Status Set(std::string_view key, std::string_view value,
             std::chrono::nanoseconds expiration) override {
    ++sets;
    return inner.Set(key, value, expiration);
  }
  cache::inMemCache inner;
  std::atomic<int> gets{0}, sets{0};
};

// A scratch folder, removed with its contents.
class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/qel-spool-test-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  // Names of the entry files in `sub` ("" for the spool itself), sorted.
  std::vector<std::string> Entries(const std::string& sub = "") const {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(path_ + "/" + sub))
      if (item.path().extension() == ".entry") names.push_back(item.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

// The service log of a test, read back from a file.
class LogCapture {
 public:
  LogCapture() : path_(dir_.path() + "/log") {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    log::SetOutputFd(fd_);
  }
  ~LogCapture() {
    log::SetOutputFd(2);
    ::close(fd_);
  }
  std::vector<std::string> Lines() const {
    log::Flush();
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Lines holding every one of `parts`.
  size_t Count(std::initializer_list<std::string> parts) const {
    size_t n = 0;
    for (const auto& line : Lines()) {
      bool all = true;
      for (const auto& part : parts) all &= line.find(part) != std::string::npos;
      n += all;
    }
    return n;
  }

 private:
  ScratchDir dir_;
  std::string path_;
  int fd_ = -1;
};

// A URL cache that is always down.
class BrokenCache final : public cache::Manager {
 public:
  Result<std::string> Get(std::string_view) override { return Error{"cache down"}; }
  Status Set(std::string_view, std::string_view, std::chrono::nanoseconds) override {
    ++sets;
    return Error{"cache down"};
  }
  std::atomic<int> sets{0};
};

class AwsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.spool_dir = spool_.path();
    options_.retry_base = 2ms;
    options_.retry_cap = 20ms;
    options_.pending_wait = 10s;
    // Held uploads are let go in the order they started: with one worker
    // that is acceptance order. Tests of several workers say so.
    options_.upload_concurrency = 1;
    Make(std::make_shared<cache::inMemCache>());
  }

  void Make(std::shared_ptr<cache::Manager> cache) {
    store_.reset();
    cache_ = std::move(cache);
    auto opened = awsManager::Open(cache_, 1h, std::make_unique<ScriptedObjects>(state_), options_);
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = std::move(*opened);
  }
  // A new store over the same spool, as after a restart.
  void Restart() { Make(cache_); }

  UploadRequest Save(const std::string& path, const std::string& bytes = "bytes") {
    return UploadRequest{std::make_shared<const std::string>(bytes), path, "image/png"};
  }

  void Hold() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->hold = true;
  }
  void Release(int count = 1) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->released += count;
    state_->changed.notify_all();
  }
  void WaitStarted(int count) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    ASSERT_TRUE(state_->changed.wait_for(lock, 5s, [&] { return state_->started >= count; }));
  }
  void FailPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->failing[path] = true;
  }

  std::future<Result<std::string>> PresignLater(const std::string& path) {
    return std::async(std::launch::async,
                      [this, path] { return store_->Presign(Context{}, path); });
  }
  static bool StillWaiting(const std::future<Result<std::string>>& f) {
    return f.wait_for(150ms) == std::future_status::timeout;
  }

  size_t Drain() { return store_->Drain(std::chrono::steady_clock::now() + 20s); }
  std::string Stored(const std::string& path) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->stored[path];
  }

  ScratchDir spool_;
  S3StoreOptions options_;
  std::shared_ptr<ScriptedObjects::State> state_ = std::make_shared<ScriptedObjects::State>();
  std::shared_ptr<cache::Manager> cache_;
  std::shared_ptr<awsManager> store_;
};

TEST_F(AwsManagerTest, PresignOfAnIdlePathIsMadeOnceAndThenServedFromTheCache) {
  auto first = store_->Presign(Context{}, "bucket/a.png");
  auto second = store_->Presign(Context{}, "bucket/a.png");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(state_->presigns, 1);
  auto cached = cache_->Get("bucket/a.png");
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, *first);
}

TEST_F(AwsManagerTest, CacheFailuresNeverFailPresign) {
  auto broken = std::make_shared<BrokenCache>();
  Make(broken);
  auto first = store_->Presign(Context{}, "bucket/a.png");
  auto second = store_->Presign(Context{}, "bucket/a.png");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);  // every miss signs anew
  EXPECT_EQ(broken->sets, 2);
}

TEST_F(AwsManagerTest, AFailedSigningIsReturnedAndNotCached) {
  state_->presign_failures_left = 1;
  auto failed = store_->Presign(Context{}, "bucket/a.png");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "cannot sign");
  EXPECT_FALSE(cache_->Get("bucket/a.png"));
  EXPECT_TRUE(store_->Presign(Context{}, "bucket/a.png"));
}

TEST_F(AwsManagerTest, PresignWaitsForThePendingSaveAndLearnsItsOutcome) {
  Hold();
  FailPath("bucket/bad.png");
  ASSERT_EQ(store_->Upload(Save("bucket/good.png")), UploadOutcome::kAccepted);
  ASSERT_EQ(store_->Upload(Save("bucket/bad.png")), UploadOutcome::kAccepted);
  auto good1 = PresignLater("bucket/good.png");
  auto good2 = PresignLater("bucket/good.png");
  auto bad1 = PresignLater("bucket/bad.png");
  auto bad2 = PresignLater("bucket/bad.png");
  auto other = store_->Presign(Context{}, "bucket/other.png");  // not pending: no wait
  EXPECT_TRUE(other);
  EXPECT_TRUE(StillWaiting(good1) && StillWaiting(good2) && StillWaiting(bad1));

  Release();  // good.png is stored
  auto g1 = good1.get(), g2 = good2.get();
  ASSERT_TRUE(g1 && g2);
  EXPECT_TRUE(StillWaiting(bad1));

  Release();  // bad.png fails
  for (auto* f : {&bad1, &bad2}) {
    auto outcome = f->get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "failed upload");
  }
  EXPECT_FALSE(cache_->Get("bucket/bad.png"));
  // The failure is remembered: no URL to an object that does not exist ...
  auto later = store_->Presign(Context{}, "bucket/bad.png");
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().IsNotFound());
  // ... until the path is saved again.
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->failing.clear();
  }
  ASSERT_EQ(store_->Upload(Save("bucket/bad.png")), UploadOutcome::kAccepted);
  Release();
  EXPECT_TRUE(store_->Presign(Context{}, "bucket/bad.png"));
}

TEST_F(AwsManagerTest, SavesAreStoredOneAtATimeInQueueOrder) {
  options_.upload_concurrency = 1;
  Make(cache_);
  std::vector<std::string> paths;
  for (int i = 0; i < 50; ++i) paths.push_back("bucket/" + std::to_string(i));
  Hold();  // all queued at once: most are beyond the in-memory window
  for (const auto& p : paths) store_->Upload(Save(p, "content of " + p));
  EXPECT_EQ(spool_.Entries().size(), paths.size());
  Release(100);
  EXPECT_EQ(Drain(), 0u);
  EXPECT_TRUE(spool_.Entries().empty());  // removed once stored
  EXPECT_EQ(Stored("bucket/7"), "content of bucket/7");
  EXPECT_EQ(Stored("bucket/49"), "content of bucket/49");  // read back from the spool
  std::lock_guard<std::mutex> lock(state_->mutex);
  EXPECT_EQ(state_->uploaded, paths);
  EXPECT_EQ(state_->max_running, 1);
}

// Queued saves keep their bytes in memory only while the memory budget has
// room for them; the others are read back from the spool, with the same
// bytes, and the budget is whole again once they are stored.
TEST_F(AwsManagerTest, TheInMemoryWindowStaysWithinTheMemoryBudget) {
  const std::string body(1000, 'b');
  auto memory = std::make_shared<mem::Budget>(3500);  // room for three bodies
  options_.memory = memory;
  Make(cache_);
  Hold();
  for (int i = 0; i < 6; ++i)
    store_->Upload(Save("bucket/" + std::to_string(i), body + char('0' + i)));
  EXPECT_EQ(memory->held(), 3 * 1001u);
  Release(100);
  EXPECT_EQ(Drain(), 0u);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(Stored("bucket/" + std::to_string(i)), body + char('0' + i));
  EXPECT_EQ(memory->held(), 0u);
}

// A save's bytes go back to the budget before it counts as done, whether it
// was stored or failed: the one waiting for room (which the budget calls on
// the thread that gives it back) still sees it pending. Given back any later,
// they would reach a budget that its owner may have destroyed along with the
// drained store.
TEST_F(AwsManagerTest, ASavesMemoryIsGivenBackBeforeItCountsAsDone) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failed" : "stored");
    const std::string path = fails ? "bucket/refused" : "bucket/kept";
    if (fails) FailPath(path);
    auto memory = std::make_shared<mem::Budget>(1000);
    options_.memory = memory;
    Make(cache_);
    Hold();
    ASSERT_EQ(store_->Upload(Save(path, std::string(1000, 'b'))), UploadOutcome::kAccepted);
    ASSERT_EQ(memory->held(), 1000u);  // the save keeps its bytes in memory
    std::promise<std::size_t> pending_then;
    memory->Reserve(1000, [&](mem::Budget::Grant) { pending_then.set_value(store_->pending()); });
    Release(1);
    EXPECT_EQ(pending_then.get_future().get(), 1u);
    EXPECT_EQ(Drain(), 0u);
    store_.reset();
  }
}

// Several workers: paths go at once, the saves of one path one after the
// other in acceptance order, so the newest is stored last.
TEST_F(AwsManagerTest, PathsAreStoredInParallelAndEachPathInAcceptanceOrder) {
  options_.upload_concurrency = 4;
  Make(cache_);
  Hold();
  const std::vector<std::pair<std::string, std::string>> saves = {
      {"bucket/p", "p1"}, {"bucket/q", "q1"}, {"bucket/p", "p2"},
      {"bucket/r", "r1"}, {"bucket/p", "p3"}, {"bucket/q", "q2"}};
  for (const auto& [path, bytes] : saves)
    ASSERT_EQ(store_->Upload(Save(path, bytes)), UploadOutcome::kAccepted);
  WaitStarted(3);  // the first save of each path, at once
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<std::string> first(state_->uploaded.begin(), state_->uploaded.end());
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::string>{"bucket/p", "bucket/q", "bucket/r"}));
    EXPECT_EQ(state_->max_running, 3);
  }
  auto waiter = PresignLater("bucket/p");  // waits for p3, the newest
  Release(100);
  ASSERT_TRUE(waiter.get());
  EXPECT_EQ(Drain(), 0u);
  std::lock_guard<std::mutex> lock(state_->mutex);
  EXPECT_EQ(state_->history["bucket/p"], (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_EQ(state_->history["bucket/q"], (std::vector<std::string>{"q1", "q2"}));
  EXPECT_EQ(state_->stored["bucket/p"], "p3");
  EXPECT_LE(state_->max_running, 3);  // never two saves of one path at once
}

// A save whose upload keeps failing in a way that may pass holds back the
// later saves of its own path only, and no worker: with one worker, other
// paths are stored while it waits out its back-off.
TEST_F(AwsManagerTest, ASaveThatKeepsFailingHoldsBackOnlyItsOwnPath) {
  options_.upload_concurrency = 1;
  options_.retry_base = 20ms;
  options_.retry_cap = 50ms;
  Make(cache_);
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->transient["bucket/stuck"] = 1000000;
  }
  ASSERT_EQ(store_->Upload(Save("bucket/stuck", "old")), UploadOutcome::kAccepted);
  WaitStarted(1);
  ASSERT_EQ(store_->Upload(Save("bucket/stuck", "new")), UploadOutcome::kAccepted);
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(store_->Upload(Save("bucket/other" + std::to_string(i), "x")),
              UploadOutcome::kAccepted);
  auto stuck = PresignLater("bucket/stuck");
  for (int i = 0; i < 5; ++i) {
    auto other = store_->Presign(Context{}, "bucket/other" + std::to_string(i));
    EXPECT_TRUE(other) << other.error().message;
  }
  EXPECT_TRUE(StillWaiting(stuck));
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    EXPECT_TRUE(state_->history["bucket/stuck"].empty());
    state_->transient["bucket/stuck"] = 0;  // S3 takes it again
  }
  ASSERT_TRUE(stuck.get());
  EXPECT_EQ(Drain(), 0u);
  std::lock_guard<std::mutex> lock(state_->mutex);
  EXPECT_EQ(state_->history["bucket/stuck"], (std::vector<std::string>{"old", "new"}));
}

// The spool's size bound holds savers back like a full queue, not the number
// of saves: many small saves wait in the spool while one is in progress.
TEST_F(AwsManagerTest, AFullSpoolBlocksTheSaverUntilRoomIsMade) {
  const std::string kilobyte(1000, 'k');
  options_.spool_max_bytes = 5 * 1100;  // five entries of 1000 bytes and their heads
  Make(cache_);
  Hold();
  store_->Upload(Save("bucket/first", kilobyte));
  WaitStarted(1);
  for (int i = 0; i < 4; ++i) store_->Upload(Save("bucket/q" + std::to_string(i), kilobyte));
  auto blocked =
      std::async(std::launch::async, [&] { return store_->Upload(Save("bucket/late", kilobyte)); });
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
  auto presign = PresignLater("bucket/late");
  EXPECT_TRUE(StillWaiting(presign));

  Release(1);  // the first save is stored and its entry removed: room for one
  EXPECT_EQ(blocked.get(), UploadOutcome::kAccepted);
  Release(100);
  EXPECT_TRUE(presign.get());
  EXPECT_EQ(Drain(), 0u);
  EXPECT_EQ(Stored("bucket/late"), kilobyte);
}

TEST_F(AwsManagerTest, SavingAPendingPathAgainStillTellsEveryWaiterOnce) {
  Hold();
  FailPath("bucket/x");
  store_->Upload(Save("bucket/x"));  // will fail
  WaitStarted(1);
  auto early = PresignLater("bucket/x");
  EXPECT_TRUE(StillWaiting(early));
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->failing.clear();  // the second save of the path succeeds
  }
  store_->Upload(Save("bucket/x"));
  auto late = PresignLater("bucket/x");
  EXPECT_TRUE(StillWaiting(late));

  Release();  // the first save's outcome reaches the waiter that came first
  auto e = early.get();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "failed upload");
  EXPECT_TRUE(StillWaiting(late));  // still pending: its save is queued

  Release();
  EXPECT_TRUE(late.get());
}

TEST_F(AwsManagerTest, AnUploadThatThrowsFailsItsWaitersAndTheWorkerGoesOn) {
  Hold();
  state_->throw_on_upload = true;
  store_->Upload(Save("bucket/boom"));
  auto waiter = PresignLater("bucket/boom");
  EXPECT_TRUE(StillWaiting(waiter));
  Release();
  EXPECT_FALSE(waiter.get());
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->throw_on_upload = false;
  }
  store_->Upload(Save("bucket/after"));
  Release();
  EXPECT_TRUE(store_->Presign(Context{}, "bucket/after"));
  EXPECT_TRUE(store_->Download(Context{}, "bucket/after"));
}

TEST_F(AwsManagerTest, DrainOutOfTimeCountsWhatIsLeftAndFailsItsWaiters) {
  options_.upload_concurrency = 1;  // one upload in progress, the rest queued
  Make(cache_);
  Hold();
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->transient["bucket/stuck"] = 1;
  }
  store_->Upload(Save("bucket/stuck"));
  WaitStarted(1);
  for (int i = 0; i < 3; ++i) store_->Upload(Save("bucket/q" + std::to_string(i)));
  auto stuck = PresignLater("bucket/stuck");
  auto queued = PresignLater("bucket/q1");
  EXPECT_TRUE(StillWaiting(stuck) && StillWaiting(queued));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(store_->Drain(start + 300ms), 4u);  // one in progress, three queued
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  for (auto* f : {&stuck, &queued}) {
    auto told = f->get();
    ASSERT_FALSE(told);
    EXPECT_TRUE(told.error().IsUnavailable()) << told.error().message;  // not "missing"
  }
  // After an abandoned drain nothing more is accepted.
  EXPECT_EQ(store_->Upload(Save("bucket/too-late")), UploadOutcome::kFailed);
  Release(100);  // the stuck upload fails, as it would when the process ends
  store_.reset();
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    EXPECT_EQ(state_->uploaded, std::vector<std::string>{"bucket/stuck"});
  }
  // What was left is spooled, and the next start stores it, in order.
  EXPECT_EQ(spool_.Entries().size(), 4u);
  Restart();
  EXPECT_EQ(Drain(), 0u);
  std::lock_guard<std::mutex> lock(state_->mutex);
  EXPECT_EQ(state_->uploaded, (std::vector<std::string>{"bucket/stuck", "bucket/stuck", "bucket/q0",
                                                        "bucket/q1", "bucket/q2"}));
}

// Many savers and presigners of a few paths at once: nobody deadlocks, every
// presign returns, and a presign that saw a failure saw it for a failing path.
TEST_F(AwsManagerTest, ConcurrentSaversAndPresignersOfTheSamePaths) {
  options_.upload_concurrency = 8;
  Make(cache_);
  const std::vector<std::string> paths = {"b/a", "b/b", "b/c", "b/fails"};
  FailPath("b/fails");
  std::atomic<int> presigned{0}, failed{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 100; ++i) {
        const std::string& path = paths[rng() % paths.size()];
        if (t % 2 == 0) {
          store_->Upload(Save(path));
        } else if (auto url = store_->Presign(Context{}, path)) {
          ++presigned;
        } else {
          ++failed;
          if (path != "b/fails" || url.error().message != "failed upload") ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Drain(), 0u);
  EXPECT_EQ(presigned + failed, 400);
  EXPECT_EQ(wrong, 0);
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Saves of one path racing each other are ordered by their versions: one
  // that S3 already holds a newer save of is not uploaded, and no upload
  // ever replaces a newer save with an older one.
  EXPECT_LE(state_->uploaded.size(), 400u);
  EXPECT_GE(state_->uploaded.size(), 100u);
  for (const auto& [path, versions] : state_->version_history)
    EXPECT_TRUE(std::is_sorted(versions.begin(), versions.end())) << path;
  EXPECT_LE(state_->max_running, 4);  // one upload of a path at a time
}

// How each kind of upload failure ends: failures that may pass are retried
// until stored, or until the retry budget is spent; the others fail at once.
// A failure is one log line with the path and S3's reason, and its entry is
// kept in failed/.
TEST_F(AwsManagerTest, UploadFailuresAreRetriedOrFailedByTheirKind) {
  struct Case {
    const char* name;
    int transient;  // failures that may pass before the upload works
    bool refused;   // a failure that never passes
    std::chrono::milliseconds retry_for;
    bool stored;
    int attempts;  // -1: at least two
  };
  const Case cases[] = {
      {"passing failures are retried", 3, false, 1h, true, 4},
      {"a refusal fails at once", 0, true, 1h, false, 1},
      {"retries stop when the budget is spent", 1000000, false, 300ms, false, -1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    options_.retry_for = c.retry_for;
    Make(cache_);
    const std::string path = "bucket/kind-" + std::to_string(n++);
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->transient[path] = c.transient;
      if (c.refused) state_->failing[path] = true;
      state_->started = 0;
    }
    ASSERT_EQ(store_->Upload(Save(path, "payload")), UploadOutcome::kAccepted);
    auto outcome = store_->Presign(Context{}, path);
    EXPECT_EQ(outcome.ok(), c.stored) << (outcome.ok() ? *outcome : outcome.error().message);
    EXPECT_EQ(Drain(), 0u);
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (c.attempts >= 0) {
        EXPECT_EQ(state_->started, c.attempts);
      } else {
        EXPECT_GE(state_->started, 2);
      }
      state_->transient.erase(path);
    }
    EXPECT_TRUE(spool_.Entries().empty());
    const size_t failure_lines = log.Count({"S3 upload of " + path + " failed", "kept as"});
    if (c.stored) {
      EXPECT_EQ(Stored(path), "payload");
      EXPECT_EQ(failure_lines, 0u);
    } else {
      EXPECT_TRUE(outcome.error().IsNotFound());
      const std::string reason = c.refused ? "403 AccessDenied" : "503 SlowDown";
      EXPECT_EQ(log.Count({"S3 upload of " + path + " failed", reason, "kept as"}), 1u);
      EXPECT_EQ(failure_lines, 1u);
    }
  }
  // Every failed save is kept for an operator to replay.
  EXPECT_EQ(spool_.Entries("failed").size(), 2u);
}

// While S3 is away, saves wait out a back-off far longer than the test, and
// an idle worker probes S3 about once a second (probes start no upload); the
// first probe S3 answers ends the back-off, and the save is stored. A save
// that fails while S3 answers keeps its back-off.
TEST_F(AwsManagerTest, AProbeThatS3AnswersEndsTheBackOff) {
  options_.retry_base = 1h;
  options_.retry_cap = 1h;
  Make(cache_);
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->away = true;
  }
  metrics::Counter& retries = metrics::Service().s3_retries.With({"unavailable"});
  metrics::Counter& failed_probes = metrics::Service().s3_probes.With({"failed"});
  const std::uint64_t retries_before = retries.Value(), probes_before = failed_probes.Value();
  ASSERT_EQ(store_->Upload(Save("bucket/outage", "after the outage")), UploadOutcome::kAccepted);
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    ASSERT_TRUE(state_->changed.wait_for(lock, 20s, [&] { return state_->probes >= 2; }));
    EXPECT_EQ(state_->started, 1);  // the probes sent no upload
    state_->away = false;
  }
  auto stored = store_->Presign(Context{}, "bucket/outage");
  EXPECT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_EQ(Stored("bucket/outage"), "after the outage");
  EXPECT_EQ(retries.Value(), retries_before + 1);
  EXPECT_GE(failed_probes.Value(), probes_before + 2);
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    EXPECT_EQ(state_->started, 2);
  }

  // S3 answers, but a save of one key keeps failing: probes S3 answers do
  // not cut its back-off.
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->transient["bucket/bad-key"] = 1000;
  }
  ASSERT_EQ(store_->Upload(Save("bucket/bad-key")), UploadOutcome::kAccepted);
  std::unique_lock<std::mutex> lock(state_->mutex);
  const int probes = state_->probes;
  ASSERT_TRUE(state_->changed.wait_for(lock, 20s, [&] { return state_->probes >= probes + 3; }));
  EXPECT_EQ(state_->started, 3);
}

// The id of a multipart upload left open is kept beside the save's entry:
// across a restart the next attempt finds it (and, for a save recovered or
// tried again, is told to sweep the key's open uploads); it goes with the
// entry once the save is stored.
TEST_F(AwsManagerTest, AnUploadLeftOpenIsFoundByTheNextAttemptAfterARestart) {
  options_.retry_base = 1h;
  options_.retry_cap = 1h;
  Make(cache_);
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->leave_open["bucket/big"] = "upload-7";
    state_->away = true;  // no probe ends the back-off
  }
  ASSERT_EQ(store_->Upload(Save("bucket/big", "big bytes")), UploadOutcome::kAccepted);
  WaitStarted(1);
  auto sidecars = [&] {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(spool_.path()))
      if (item.path().extension() == ".upload") names.push_back(item.path().filename());
    return names;
  };
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200 && sidecars().empty(); ++i) std::this_thread::sleep_for(10ms);
    return sidecars().size() == 1;
  }());
  store_->Drain(std::chrono::steady_clock::now());
  store_.reset();
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->leave_open.clear();
    state_->away = false;
  }
  Restart();
  EXPECT_TRUE(store_->Presign(Context{}, "bucket/big").ok());
  EXPECT_EQ(Stored("bucket/big"), "big bytes");
  EXPECT_EQ(Drain(), 0u);
  std::lock_guard<std::mutex> lock(state_->mutex);
  EXPECT_EQ(state_->found_open, (std::vector<std::string>{"", "upload-7"}));
  EXPECT_EQ(state_->sweeps, (std::vector<bool>{false, true}));
  EXPECT_TRUE(sidecars().empty());
  EXPECT_TRUE(spool_.Entries().empty());
}

TEST_F(AwsManagerTest, APresignWaitsForAPendingSaveAtMostTheWaitBound) {
  options_.pending_wait = 300ms;
  Make(cache_);
  Hold();
  store_->Upload(Save("bucket/slow"));
  const auto start = std::chrono::steady_clock::now();
  auto waited = store_->Presign(Context{}, "bucket/slow");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().IsUnavailable());
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, qel::testing::WallClockBound(3s));
  Release(100);
  EXPECT_TRUE(store_->Presign(Context{}, "bucket/slow"));
}

// What a restart finds in the spool: every save still there is pending again
// at once (presigns wait), stored in acceptance order so the newest per path
// wins; entries that cannot be read back are set aside, never uploaded.
TEST_F(AwsManagerTest, ARestartStoresWhatTheSpoolHoldsAndSetsTornEntriesAside) {
  options_.upload_concurrency = 1;  // one upload breaks off, the rest stay queued
  Make(cache_);
  Hold();
  {
    // The first upload breaks off as the process ends.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->transient["bucket/a"] = 1;
  }
  store_->Upload(Save("bucket/a", "a1"));
  store_->Upload(Save("bucket/b", "b1"));
  store_->Upload(Save("bucket/a", "a2"));
  store_->Upload(Save("bucket/c", "c1"));
  WaitStarted(1);
  store_->Drain(std::chrono::steady_clock::now());
  Release(1);
  store_.reset();
  std::vector<std::string> entries = spool_.Entries();
  ASSERT_EQ(entries.size(), 4u);

  // Damage: b's entry cut short (a torn write), c's content altered on disk
  // (found when its turn comes), and a stray file that is no entry at all.
  std::filesystem::resize_file(spool_.path() + "/" + entries[1],
                               std::filesystem::file_size(spool_.path() + "/" + entries[1]) - 1);
  {
    std::fstream c(spool_.path() + "/" + entries[3],
                   std::ios::in | std::ios::out | std::ios::binary);
    c.seekp(-1, std::ios::end);
    c.put('X');
  }
  std::ofstream(spool_.path() + "/00000000000000000777.entry") << "garbage";
  // Crashes between writing a file made ahead and naming it: a2's entry under
  // the name it was written as, and one such file never written at all.
  std::filesystem::rename(spool_.path() + "/" + entries[2], spool_.path() + "/blank-1-0");
  std::ofstream(spool_.path() + "/blank-2-0").flush();

  LogCapture log;
  state_->mutex.lock();  // nothing is stored until this is let go
  state_->uploaded.clear();
  state_->hold = false;
  Restart();
  EXPECT_EQ(log.Count({"spool: entry", entries[1], "set aside"}), 1u);
  EXPECT_EQ(log.Count({"spool: entry", "777.entry", "set aside"}), 1u);
  auto a = PresignLater("bucket/a");
  auto c = PresignLater("bucket/c");
  EXPECT_TRUE(StillWaiting(a));  // pending again before any upload
  state_->mutex.unlock();
  EXPECT_TRUE(a.get());
  auto told = c.get();
  ASSERT_FALSE(told);
  EXPECT_TRUE(told.error().IsNotFound());
  EXPECT_EQ(Drain(), 0u);
  state_->mutex.lock();
  EXPECT_EQ(state_->uploaded, (std::vector<std::string>{"bucket/a", "bucket/a"}));
  EXPECT_EQ(state_->stored["bucket/a"], "a2");
  EXPECT_EQ(state_->stored.count("bucket/b"), 0u);
  EXPECT_EQ(state_->stored.count("bucket/c"), 0u);
  state_->mutex.unlock();
  EXPECT_EQ(log.Count({"S3 upload of bucket/c failed", "checksum", "set aside"}), 1u);
  EXPECT_EQ(spool_.Entries("torn").size(), 3u);
  EXPECT_TRUE(spool_.Entries().empty());
}

TEST_F(AwsManagerTest, ASpoolThatIsNoWritableFolderStopsSetUp) {
  const std::string file = spool_.path() + "/plain-file";
  std::ofstream(file) << "x";
  for (const std::string& dir : {file, file + "/below", std::string("")}) {
    SCOPED_TRACE(dir);
    S3StoreOptions options = options_;
    options.spool_dir = dir;
    auto opened = awsManager::Open(cache_, 1h, std::make_unique<ScriptedObjects>(state_), options);
    EXPECT_FALSE(opened);
  }
}

// The non-blocking presign answers through the cache when nothing is pending,
// declines when it would have to wait (a pending save; no credentials held
// to sign a URL the cache lacks, while a cached one is still answered), and
// a key longer than S3 takes is 404 on both forms without asking the cache.
TEST_F(AwsManagerTest, PresignWithoutWaitingAndOverlongKeys) {
  auto counting = std::make_shared<CountingCache>();
  Make(counting);
  auto answer = [&](const std::string& path) -> std::optional<Result<std::string>> {
    std::optional<Result<std::string>> got;
    if (!store_->PresignWithoutWaiting(path, [&](Result<std::string> r) { got = std::move(r); }))
      return std::nullopt;
    EXPECT_TRUE(got.has_value()) << "accepted but not answered";
    return got;
  };
  auto first = answer("bucket/idle.png");
  ASSERT_TRUE(first && first->ok());
  auto second = answer("bucket/idle.png");
  ASSERT_TRUE(second && second->ok());
  EXPECT_EQ(**first, **second);  // the second from the cache
  EXPECT_EQ(state_->presigns, 1);

  Hold();
  store_->Upload(Save("bucket/pending.png"));
  EXPECT_FALSE(answer("bucket/pending.png").has_value());
  Release(100);
  EXPECT_EQ(Drain(), 0u);

  state_->no_credentials_held = true;
  auto cached = answer("bucket/idle.png");
  ASSERT_TRUE(cached && cached->ok());
  EXPECT_EQ(**cached, **first);
  const int sets_before = counting->sets;
  auto cold = answer("bucket/cold.png");
  ASSERT_TRUE(cold && !cold->ok());
  EXPECT_EQ(cold->error().code, ErrorCode::kWouldBlock) << cold->error().message;
  EXPECT_EQ(counting->sets, sets_before);  // nothing signed, nothing cached
  EXPECT_EQ(state_->presigns, 1);
  auto blocking = store_->Presign(Context{}, "bucket/cold.png");
  ASSERT_TRUE(blocking) << blocking.error().message;
  EXPECT_EQ(state_->presigns, 2);
  state_->no_credentials_held = false;

  const int gets = counting->gets, sets = counting->sets;
  const std::string longest = "bucket/" + std::string(1024, 'k');
  const std::string too_long = longest + "k";
  EXPECT_TRUE(store_->Presign(Context{}, longest));
  auto refused = store_->Presign(Context{}, too_long);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().IsNotFound());
  auto quick = answer(too_long);
  ASSERT_TRUE(quick && !quick->ok());
  EXPECT_TRUE(quick->error().IsNotFound());
  auto fetched = store_->Fetch(Context{}, too_long);
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(fetched.error().IsNotFound());
  EXPECT_EQ(counting->gets, gets + 1);  // only the 1,024-byte key
  EXPECT_EQ(counting->sets, sets + 1);
}

// A save refused before it is spooled (here for a content type longer than
// an entry holds) tells only its own saver: the waiter of an older save of
// the path still spooled goes on waiting for that one and learns that it was
// stored, and a remembered failure still answers after a refused save.
TEST_F(AwsManagerTest, ARefusedSaveAnswersOnlyItsOwnSaver) {
  auto refused = [&](const std::string& path) {
    UploadRequest request = Save(path, "never spooled");
    request.MimeType.assign((std::size_t{1} << 20) + 1, 't');
    return store_->Upload(request);
  };
  Hold();
  ASSERT_EQ(store_->Upload(Save("bucket/x", "spooled")), UploadOutcome::kAccepted);
  WaitStarted(1);
  auto waiter = PresignLater("bucket/x");
  EXPECT_TRUE(StillWaiting(waiter));
  EXPECT_EQ(refused("bucket/x"), UploadOutcome::kFailed);
  EXPECT_TRUE(StillWaiting(waiter));
  Release();
  auto told = waiter.get();
  ASSERT_TRUE(told) << told.error().message;
  EXPECT_EQ(Stored("bucket/x"), "spooled");

  FailPath("bucket/y");
  ASSERT_EQ(store_->Upload(Save("bucket/y")), UploadOutcome::kAccepted);
  Release();
  ASSERT_FALSE(store_->Presign(Context{}, "bucket/y"));
  EXPECT_EQ(refused("bucket/y"), UploadOutcome::kFailed);
  auto still = store_->Presign(Context{}, "bucket/y");
  ASSERT_FALSE(still);  // no URL to the object the failed save never made
  EXPECT_EQ(still.error().message, "failed upload");
}

// Paths whose bucket can be no S3 bucket, or is off the allowlist, are
// refused by every call before the cache or S3 is asked; the others pass.
TEST_F(AwsManagerTest, PathsOutOfReachAreRefusedBeforeTheCacheIsAsked) {
  struct Case {
    std::vector<std::string> buckets;  // the allowlist; empty: any bucket
    std::string path;
    bool reachable;
  };
  const Case cases[] = {
      {{}, "qel:pending:photos/cat.txt", false},
      {{}, "qel:pending:photos", false},
      {{}, "/cat.txt", false},
      {{}, "pho tos/cat.txt", false},
      {{}, "caf\xc3\xa9/cat.txt", false},
      {{}, std::string(256, 'b') + "/cat.txt", false},
      {{}, std::string(255, 'b') + "/cat.txt", true},
      {{}, "Legacy_Bucket.2-b/cat.txt", true},
      {{"photos", "docs"}, "docs/a/b.txt", true},
      {{"photos", "docs"}, "private-backups/db/secret.txt", false},
      {{"photos", "docs"}, "photosx/cat.txt", false},
      {{"photos", "docs"}, "qel:pending:photos/cat.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    options_.buckets = c.buckets;
    auto counting = std::make_shared<CountingCache>();
    Make(counting);
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->stored[c.path] = "held in S3";
      state_->uploaded.clear();
    }
    std::optional<Result<std::string>> quick;
    ASSERT_TRUE(store_->PresignWithoutWaiting(
        c.path, [&](Result<std::string> r) { quick = std::move(r); }));
    ASSERT_TRUE(quick.has_value());
    auto presigned = store_->Presign(Context{}, c.path);
    auto downloaded = store_->Download(Context{}, c.path);
    auto fetched = store_->Fetch(Context{}, c.path);
    const UploadOutcome saved = store_->Upload(Save(c.path));
    EXPECT_EQ(Drain(), 0u);
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (c.reachable) {
      EXPECT_TRUE(quick->ok() && presigned.ok() && downloaded.ok() && fetched.ok());
      EXPECT_EQ(saved, UploadOutcome::kAccepted);
      EXPECT_EQ(state_->uploaded, std::vector<std::string>{c.path});
      continue;
    }
    auto not_found = [](const auto& got) { return !got.ok() && got.error().IsNotFound(); };
    EXPECT_TRUE(not_found(*quick) && not_found(presigned) && not_found(downloaded) &&
                not_found(fetched));
    EXPECT_EQ(saved, UploadOutcome::kRefusedPath);
    EXPECT_TRUE(state_->uploaded.empty());
    EXPECT_EQ(counting->gets, 0);
    EXPECT_EQ(counting->sets, 0);
    EXPECT_TRUE(spool_.Entries().empty());
  }
}

// A save spooled before S3_BUCKETS left its bucket out is not written
// there after a restart: it is kept in failed/, and the others go on.
TEST_F(AwsManagerTest, ASpooledSaveForABucketNowOffTheListIsKeptAside) {
  options_.upload_concurrency = 1;  // one upload breaks off, the rest stay queued
  Make(cache_);
  Hold();
  {
    // The first upload breaks off as the process ends.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->transient["listed/first"] = 1;
  }
  store_->Upload(Save("listed/first"));
  WaitStarted(1);
  store_->Upload(Save("unlisted/x"));
  store_->Upload(Save("listed/y"));
  store_->Drain(std::chrono::steady_clock::now());
  Release(1);
  store_.reset();
  ASSERT_EQ(spool_.Entries().size(), 3u);

  LogCapture log;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->uploaded.clear();
    state_->hold = false;
  }
  options_.buckets = {"listed"};
  Restart();
  EXPECT_EQ(Drain(), 0u);
  EXPECT_EQ(log.Count({"spool: save of unlisted/x", "out of reach", "kept as"}), 1u);
  EXPECT_EQ(log.Count({"2 saves from an earlier run queued"}), 1u);
  EXPECT_EQ(spool_.Entries("failed").size(), 1u);
  EXPECT_TRUE(spool_.Entries().empty());
  std::lock_guard<std::mutex> lock(state_->mutex);
  EXPECT_EQ(state_->uploaded, (std::vector<std::string>{"listed/first", "listed/y"}));
}

// A spool disk out of room refuses saves for now (kNoRoom: the saver is to
// come back), keeps nothing of them and leaves their paths idle; any other
// disk fault is a failure. However many saves the full disk refuses, one
// line a period says so, counting those refused since the line before.
TEST_F(AwsManagerTest, ASpoolDiskOutOfRoomRefusesSavesForNowAndLogsOnceAPeriod) {
  struct Case {
    int err;
    UploadOutcome outcome;
  };
  for (const Case& c : {Case{ENOSPC, UploadOutcome::kNoRoom}, Case{EDQUOT, UploadOutcome::kNoRoom},
                        Case{EIO, UploadOutcome::kFailed}}) {
    SCOPED_TRACE(c.err);
    LogCapture log;
    auto disk = std::make_shared<testing::FaultyFileSystem>();
    options_.fs = disk;
    options_.no_room_log_period = 1h;
    Make(cache_);
    constexpr int kRefused = 5;
    for (int i = 1; i <= kRefused; ++i)
      disk->FailNth(testing::FaultyFileSystem::Op::kWrite, i, c.err);
    for (int i = 0; i < kRefused; ++i)
      EXPECT_EQ(store_->Upload(Save("bucket/p" + std::to_string(i))), c.outcome);
    EXPECT_TRUE(spool_.Entries().empty());
    EXPECT_EQ(store_->pending(), 0u);
    const size_t full_lines = log.Count({"S3 spool out of room"});
    EXPECT_EQ(full_lines, c.outcome == UploadOutcome::kNoRoom ? 1u : 0u);
    EXPECT_EQ(log.Count({"not accepted"}), c.outcome == UploadOutcome::kNoRoom ? 0u : 5u);
    auto idle = store_->Presign(Context{}, "bucket/p0");  // nothing pending: answers at once
    EXPECT_TRUE(idle) << idle.error().message;
    ASSERT_EQ(store_->Upload(Save("bucket/after", "room again")), UploadOutcome::kAccepted);
    EXPECT_EQ(Drain(), 0u);
    EXPECT_EQ(Stored("bucket/after"), "room again");
  }

  // With a short period: every refusal is either on a line of its own or
  // counted on the next one.
  LogCapture log;
  auto disk = std::make_shared<testing::FaultyFileSystem>();
  options_.fs = disk;
  options_.no_room_log_period = 100ms;
  Make(cache_);
  for (int i = 1; i <= 5; ++i) disk->FailNth(testing::FaultyFileSystem::Op::kWrite, i, ENOSPC);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(store_->Upload(Save("bucket/q" + std::to_string(i))), UploadOutcome::kNoRoom);
  std::this_thread::sleep_for(150ms);  // at least a period: the next refusal is logged
  EXPECT_EQ(store_->Upload(Save("bucket/q4")), UploadOutcome::kNoRoom);
  size_t lines = 0, counted = 0;
  for (const std::string& line : log.Lines()) {
    if (line.find("S3 spool out of room") == std::string::npos) continue;
    ++lines;
    if (auto at = line.find("; ");
        at != std::string::npos && line.find(" more saves") != std::string::npos)
      counted += std::stoul(line.substr(at + 2));
  }
  EXPECT_GE(lines, 2u);
  EXPECT_EQ(lines + counted, 5u);
}

// A save that finds no spool room within the pending wait is refused for now
// rather than held for ever; once room is made saves are taken again.
TEST_F(AwsManagerTest, ASaveWaitsForSpoolRoomAtMostThePendingWait) {
  options_.spool_max_bytes = 2000;
  options_.pending_wait = 300ms;
  Make(cache_);
  Hold();
  ASSERT_EQ(store_->Upload(Save("bucket/big", std::string(1500, 'b'))), UploadOutcome::kAccepted);
  WaitStarted(1);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(store_->Upload(Save("bucket/next", std::string(1500, 'n'))), UploadOutcome::kNoRoom);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  EXPECT_EQ(spool_.Entries().size(), 1u);
  Release();
  EXPECT_EQ(Drain(), 0u);
  ASSERT_EQ(store_->Upload(Save("bucket/next", std::string(1500, 'n'))), UploadOutcome::kAccepted);
  Release();
  EXPECT_EQ(Drain(), 0u);
  EXPECT_EQ(Stored("bucket/next"), std::string(1500, 'n'));
}

// The threads of this process, as the kernel counts them.
int ThreadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Saves that find the spool full wait for room holding no thread: the calls
// return at once, the process starts no thread for them, and each is told
// once room is made (in the order they came), or kNoRoom at the wait's bound.
TEST_F(AwsManagerTest, SavesWaitForSpoolRoomHoldingNoThread) {
  const std::string kilobyte(1000, 'k');
  options_.spool_max_bytes = 1100;  // one entry at a time
  options_.pending_wait = 60s;
  for (const bool room_comes : {true, false}) {
    SCOPED_TRACE(room_comes ? "room is made" : "no room comes in time");
    if (!room_comes) options_.pending_wait = 200ms;
    state_ = std::make_shared<ScriptedObjects::State>();
    Make(cache_);
    Hold();
    ASSERT_EQ(store_->Upload(Save("bucket/first", kilobyte)), UploadOutcome::kAccepted);
    WaitStarted(1);
    const int threads = ThreadsOfThisProcess();
    constexpr int kSaves = 64;
    struct Told {
      std::mutex mutex;
      std::vector<std::pair<int, UploadOutcome>> outcomes;
    } told;
    for (int i = 0; i < kSaves; ++i) {
      store_->UploadAsync(Save("bucket/w" + std::to_string(i), kilobyte),
                          [&told, i](UploadOutcome outcome) {
                            std::lock_guard lock(told.mutex);
                            told.outcomes.emplace_back(i, outcome);
                          });
    }
    {
      std::lock_guard lock(told.mutex);
      EXPECT_TRUE(told.outcomes.empty());
    }
    // At most the spool's timer thread, for the waits' bound.
    EXPECT_LE(ThreadsOfThisProcess(), threads + 1);
    if (room_comes) Release(1000);
    const auto all_told = [&] {
      std::lock_guard lock(told.mutex);
      return told.outcomes.size() == kSaves;
    };
    for (int i = 0; i < 1000 && !all_told(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(all_told());
    for (int i = 0; i < kSaves; ++i) {
      EXPECT_EQ(told.outcomes[i].first, i);
      EXPECT_EQ(told.outcomes[i].second,
                room_comes ? UploadOutcome::kAccepted : UploadOutcome::kNoRoom);
    }
    Release(1000);
    EXPECT_EQ(Drain(), 0u);
    EXPECT_EQ(Stored("bucket/w63"), room_comes ? kilobyte : "");
    EXPECT_EQ(spool_.Entries().size(), 0u);
  }
}

}  // namespace
}  // namespace qel::resource
