// The S3 store's queue, pending table and URL caching, over scripted object
// primitives whose uploads the test holds and releases. The transfers
// themselves are tested against the S3 peer elsewhere.

#include "resource/impl/aws_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "cache/impl/in_mem_cache.h"

namespace qel::resource {
namespace {

using namespace std::chrono_literals;

// Uploads succeed unless the path is in `failing`; with `hold` set, each
// upload waits until the test releases it. Records the order of uploads and
// the most that ever ran at once.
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
    std::map<std::string, std::string> stored;
    int running = 0, max_running = 0;
    std::atomic<int> presigns{0};
    std::atomic<int> presign_failures_left{0};
    bool throw_on_upload = false;
  };

  explicit ScriptedObjects(std::shared_ptr<State> state) : state_(std::move(state)) {}

  bool upload(std::string_view path, std::string_view data, std::string_view) override {
    std::unique_lock<std::mutex> lock(state_->mutex);
    const int me = state_->started++;
    const bool fail = state_->failing.count(std::string(path)) > 0;  // decided as it starts
    state_->uploaded.emplace_back(path);
    state_->max_running = std::max(state_->max_running, ++state_->running);
    state_->changed.notify_all();
    state_->changed.wait(lock, [&] { return !state_->hold || state_->released > me; });
    --state_->running;
    if (state_->throw_on_upload) throw std::runtime_error("upload blew up");
    if (fail) return false;
    state_->stored[std::string(path)] = std::string(data);
    return true;
  }

  Result<std::string> presign(std::string_view path, std::chrono::nanoseconds) override {
    if (state_->presign_failures_left.fetch_sub(1) > 0) return Error{"cannot sign"};
    return "https://s3.test/" + std::string(path) + "?n=" + std::to_string(++state_->presigns);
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
  void SetUp() override { Make(std::make_shared<cache::inMemCache>()); }

  void Make(std::shared_ptr<cache::Manager> cache) {
    store_.reset();
    cache_ = std::move(cache);
    store_ = std::make_unique<awsManager>(cache_, 1h, std::make_unique<ScriptedObjects>(state_));
  }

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

  std::shared_ptr<ScriptedObjects::State> state_ = std::make_shared<ScriptedObjects::State>();
  std::shared_ptr<cache::Manager> cache_;
  std::unique_ptr<awsManager> store_;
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
  // Once the failure is reported, the path is no longer pending.
  EXPECT_TRUE(store_->Presign(Context{}, "bucket/bad.png"));
}

TEST_F(AwsManagerTest, SavesAreStoredOneAtATimeInQueueOrder) {
  std::vector<std::string> paths;
  for (int i = 0; i < 50; ++i) paths.push_back("bucket/" + std::to_string(i));
  for (const auto& p : paths) store_->Upload(Save(p, "content of " + p));
  EXPECT_EQ(store_->Drain(std::chrono::steady_clock::now() + 10s), 0u);
  std::lock_guard<std::mutex> lock(state_->mutex);
  EXPECT_EQ(state_->uploaded, paths);
  EXPECT_EQ(state_->max_running, 1);
  EXPECT_EQ(state_->stored["bucket/7"], "content of bucket/7");
}

TEST_F(AwsManagerTest, AFullQueueBlocksTheSaverWhosePathIsAlreadyPending) {
  Hold();
  store_->Upload(Save("bucket/first"));
  WaitStarted(1);  // in progress, so the queue itself is empty
  for (size_t i = 0; i < awsManager::kQueueCapacity; ++i)
    store_->Upload(Save("bucket/q" + std::to_string(i)));
  auto blocked =
      std::async(std::launch::async, [&] { return store_->Upload(Save("bucket/late")); });
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
  auto presign = PresignLater("bucket/late");
  EXPECT_TRUE(StillWaiting(presign));

  Release(1);  // the first save ends; the worker takes one from the queue
  EXPECT_EQ(blocked.get(), UploadOutcome::kAccepted);
  Release(100);
  EXPECT_TRUE(presign.get());
  EXPECT_EQ(store_->Drain(std::chrono::steady_clock::now() + 10s), 0u);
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
  Hold();
  store_->Upload(Save("bucket/stuck"));
  WaitStarted(1);
  for (int i = 0; i < 3; ++i) store_->Upload(Save("bucket/q" + std::to_string(i)));
  auto stuck = PresignLater("bucket/stuck");
  auto queued = PresignLater("bucket/q1");
  EXPECT_TRUE(StillWaiting(stuck) && StillWaiting(queued));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(store_->Drain(start + 300ms), 4u);  // one in progress, three queued
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_FALSE(stuck.get());
  EXPECT_FALSE(queued.get());
  // After an abandoned drain nothing more is accepted.
  EXPECT_EQ(store_->Upload(Save("bucket/too-late")), UploadOutcome::kFailed);
  Release(100);  // let the stuck upload end so the worker can be joined
  store_.reset();
  std::lock_guard<std::mutex> lock(state_->mutex);
  EXPECT_EQ(state_->uploaded, std::vector<std::string>{"bucket/stuck"});
}

// Many savers and presigners of a few paths at once: nobody deadlocks, every
// presign returns, and a presign that saw a failure saw it for a failing path.
TEST_F(AwsManagerTest, ConcurrentSaversAndPresignersOfTheSamePaths) {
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
  EXPECT_EQ(store_->Drain(std::chrono::steady_clock::now() + 20s), 0u);
  EXPECT_EQ(presigned + failed, 400);
  EXPECT_EQ(wrong, 0);
  std::lock_guard<std::mutex> lock(state_->mutex);
  EXPECT_EQ(state_->uploaded.size(), 400u);
  EXPECT_EQ(state_->max_running, 1);
}

}  // namespace
}  // namespace qel::resource
