// Pending marks shared through a real redis-server: what each instance sees
// of another's saves, how a waiter learns the outcome, how a dead instance's
// marks lapse, and that a Redis that is away costs at most about a second.

#include "resource/impl/s3_pending_marks.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "log/service_log.h"
#include "redis/client.h"
#include "support/fake_redis.h"
#include "support/redis_server.h"
#include "support/wall_clock.h"
#include "sys/current_loop.h"

namespace qel::resource {
namespace {

using namespace std::chrono_literals;
using State = PendingMarks::State;
using Clock = std::chrono::steady_clock;

class PendingMarksTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(redis_.Start()) << redis_.Output(); }

  std::shared_ptr<PendingMarks> Instance(std::chrono::milliseconds ttl = 15s) {
    RedisMarksOptions options;
    options.address = redis_.address();
    options.password = redis_.password();
    options.mark_ttl = ttl;
    options.failed_ttl = 400ms;
    return NewRedisPendingMarks(options);
  }

  testing::RedisServer redis_{testing::RedisServerOptions{false, "marks-secret", 0}};
};

TEST_F(PendingMarksTest, EachInstanceSeesTheNewestSaveOfAPathAnywhere) {
  auto a = Instance(), b = Instance();
  EXPECT_EQ(b->Check("bkt/x"), State::kNone);
  a->SetPending("bkt/x", 1);
  EXPECT_EQ(b->Check("bkt/x"), State::kPending);
  b->SetPending("bkt/x", 7);  // a newer save on the other instance
  a->Clear("bkt/x", 1, /*failed=*/false);
  EXPECT_EQ(a->Check("bkt/x"), State::kPending) << "an older save cleared a newer one's mark";
  b->Clear("bkt/x", 7, /*failed=*/true);
  EXPECT_EQ(a->Check("bkt/x"), State::kFailed);
  std::this_thread::sleep_for(600ms);  // the failure is told for a short while only
  EXPECT_EQ(a->Check("bkt/x"), State::kNone);
}

TEST_F(PendingMarksTest, AWaiterLearnsTheOutcomeOrTheMarkLapses) {
  auto a = Instance(1500ms), b = Instance();
  struct Case {
    const char* name;
    std::function<void()> then;  // what instance A does while B waits
    State expected;
    std::chrono::milliseconds at_least, at_most;
  };
  const Case cases[] = {
      {"stored", [&] { a->Clear("bkt/y", 1, false); }, State::kNone, 0ms,
       400ms},  // told, not polled
      {"failed", [&] { a->Clear("bkt/y", 1, true); }, State::kFailed, 0ms, 400ms},
      // A killed: nobody refreshes its mark, which lapses after its TTL.
      {"owner gone", [] {}, State::kNone, 1s, 5s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::this_thread::sleep_for(500ms);  // a failure mark of the last case is gone
    a->SetPending("bkt/y", 1);
    const auto start = Clock::now();
    auto waited =
        std::async(std::launch::async, [&] { return b->WaitUntilSettled("bkt/y", start + 10s); });
    EXPECT_EQ(waited.wait_for(300ms), std::future_status::timeout);
    const auto acted = Clock::now();
    c.then();
    EXPECT_EQ(waited.get(), c.expected);
    EXPECT_GE(Clock::now() - acted, c.at_least);
    EXPECT_LE(Clock::now() - acted, qel::testing::WallClockBound(c.at_most));
  }
  // A mark whose owner is alive does not lapse, and a waiter's deadline holds.
  a->SetPending("bkt/z", 2);
  auto keep = std::async(std::launch::async, [&] {
    for (int i = 0; i < 10; ++i) {
      a->Refresh({{"bkt/z", 2}});
      std::this_thread::sleep_for(300ms);  // a refresh well within the mark's time to live
    }
  });
  const auto start = Clock::now();
  EXPECT_EQ(b->WaitUntilSettled("bkt/z", start + 2500ms), State::kPending);
  EXPECT_GE(Clock::now() - start, 2500ms);
  keep.get();
}

int ThreadsOfThisProcess() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Many waiters on a few paths, all on one event loop: they hold no thread
// (the process has as many threads while they wait as before), one
// connection subscribes for all of them, each learns its own path's outcome
// (told, or at its deadline), and once they are gone nothing is subscribed.
TEST_F(PendingMarksTest, WaitersOnALoopShareOneSubscriptionAndHoldNoThread) {
  auto a = Instance(), b = Instance();
  redis::Options admin_options;
  admin_options.address = redis_.address();
  admin_options.password = redis_.password();
  redis::Client admin(admin_options);
  const std::string paths[] = {"bkt/stored", "bkt/failed", "bkt/left"};
  for (const std::string& path : paths) a->SetPending(path, 7);
  ASSERT_EQ(b->Check(paths[0]), State::kPending);  // b's client is started too
  ASSERT_TRUE(admin.CallAndWait({"PING"}));        // and the admin's

  boost::asio::io_context loop{1};
  auto work = boost::asio::make_work_guard(loop);
  std::thread loop_thread([&] {
    sys::current_loop = &loop;
    loop.run();
  });
  const int threads_before = ThreadsOfThisProcess();

  constexpr int kPerPath = 10;
  std::atomic<int> answered{0};
  std::atomic<int> outcomes[3][4] = {};  // by path, by State
  const auto start = Clock::now();
  boost::asio::post(loop, [&] {
    for (int p = 0; p < 3; ++p)
      for (int i = 0; i < kPerPath; ++i)
        b->WhenSettled(paths[p], start + (p == 2 ? 1500ms : 20s), [&, p](State state) {
          EXPECT_EQ(sys::CurrentLoop(), &loop) << "answered off the waiter's loop";
          ++outcomes[p][static_cast<int>(state)];
          ++answered;
        });
  });
  auto subscribed = [&] {
    return admin.CallAndWait({"PUBSUB", "NUMSUB", "qel:settled:bkt/stored",
                              "qel:settled:bkt/failed", "qel:settled:bkt/left"});
  };
  auto counts_are = [&](long long n) {
    auto r = subscribed();
    if (!r || r->elements.size() != 6) return false;
    for (int i = 1; i < 6; i += 2)
      if (r->elements[i].integer != n) return false;
    return true;
  };
  auto wait_for = [](auto done, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (!done() && Clock::now() < until) std::this_thread::sleep_for(10ms);
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return counts_are(1); }, 10s));
  auto list = admin.CallAndWait({"CLIENT", "LIST"});
  ASSERT_TRUE(list);
  std::istringstream lines(list->text);
  int subscribing = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.find(" sub=") != std::string::npos && line.find(" sub=0 ") == std::string::npos)
      ++subscribing;
  EXPECT_EQ(subscribing, 1);
  EXPECT_LE(ThreadsOfThisProcess(), threads_before) << "waiters hold threads";
  EXPECT_EQ(answered.load(), 0);

  a->Clear(paths[0], 7, false);
  a->Clear(paths[1], 7, true);
  ASSERT_TRUE(wait_for([&] { return answered.load() == 3 * kPerPath; }, 20s));
  EXPECT_EQ(outcomes[0][static_cast<int>(State::kNone)].load(), kPerPath);
  EXPECT_EQ(outcomes[1][static_cast<int>(State::kFailed)].load(), kPerPath);
  EXPECT_EQ(outcomes[2][static_cast<int>(State::kPending)].load(), kPerPath);
  EXPECT_GE(Clock::now() - start, 1500ms);
  EXPECT_TRUE(wait_for([&] { return counts_are(0); }, 10s)) << "channels left subscribed";

  // The loop keeps b's connection waiting for replies: stopped, not drained.
  loop.stop();
  loop_thread.join();
}

TEST_F(PendingMarksTest, ARedisThatIsAwayCostsAtMostASecond) {
  // The service log of this test, in a file.
  const std::string log_path = ::testing::TempDir() + "/marks-log-" + std::to_string(::getpid());
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  log::SetOutputFd(log_fd);
  auto a = Instance();
  a->SetPending("bkt/w", 1);
  redis_.Stop();
  const auto start = Clock::now();
  EXPECT_EQ(a->Check("bkt/w"), State::kUnknown);
  a->SetPending("bkt/w", 2);
  a->Clear("bkt/w", 2, false);
  EXPECT_EQ(a->WaitUntilSettled("bkt/w", Clock::now() + 10s), State::kUnknown);
  EXPECT_LT(Clock::now() - start, qel::testing::WallClockBound(1500ms));
  // Once it is back, marks work again.
  ASSERT_TRUE(redis_.Start());
  std::this_thread::sleep_for(1100ms);  // past the pause after a failure
  a->SetPending("bkt/w", 3);
  EXPECT_EQ(a->Check("bkt/w"), State::kPending);
  // One line when Redis went away, one when it answers again.
  log::SetOutputFd(2);
  ::close(log_fd);
  std::ifstream in(log_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(log_path);
  auto count = [&](std::string_view part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("pending marks: "), 2u) << text;
  EXPECT_EQ(count("answers again"), 1u) << text;
}

// Versions handed out by any instance only grow, and never fall below the
// caller's floor (its clock), so they also grow after Redis lost its data.
TEST_F(PendingMarksTest, VersionsGrowAcrossInstancesAndRestartsOfRedis) {
  auto a = Instance(), b = Instance();
  auto first = a->NextVersion(1000);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, 1000u);
  auto second = b->NextVersion(10);  // a clock behind: still after the first
  ASSERT_TRUE(second);
  EXPECT_GT(*second, *first);
  redis_.Stop();
  EXPECT_FALSE(a->NextVersion(1));  // away: the caller falls back to its own clock
  ASSERT_TRUE(redis_.Start());
  std::this_thread::sleep_for(1100ms);       // past the pause after a failure
  auto after = a->NextVersion(*second + 5);  // the counter is gone; the floor holds
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(*after, *second + 5);
}

// One save at a time holds a path's upload lock; it is the fence before the
// final request, lapses when nobody refreshes it, and is released by its
// owner only.
TEST_F(PendingMarksTest, TheUploadLockIsOneSavesAtATime) {
  using Lock = PendingMarks::Lock;
  auto a = Instance(), b = Instance(1500ms);
  EXPECT_EQ(a->TakeUploadLock("bkt/l", 1), Lock::kOurs);
  EXPECT_EQ(a->TakeUploadLock("bkt/l", 1), Lock::kOurs);  // its own again
  EXPECT_EQ(b->TakeUploadLock("bkt/l", 1), Lock::kOthers);
  EXPECT_EQ(a->TakeUploadLock("bkt/l", 2), Lock::kOthers);  // another save of A's
  EXPECT_EQ(b->CheckUploadLock("bkt/l", 1), Lock::kOthers);
  EXPECT_EQ(a->CheckUploadLock("bkt/l", 1), Lock::kOurs);
  b->ReleaseUploadLock("bkt/l", 1);  // not B's to release
  EXPECT_EQ(a->CheckUploadLock("bkt/l", 1), Lock::kOurs);
  a->Refresh({{"bkt/l", 1}});
  a->ReleaseUploadLock("bkt/l", 1);
  EXPECT_EQ(b->TakeUploadLock("bkt/l", 1), Lock::kOurs);
  // B stalls: its lock lapses and A may take it; B's fence then fails.
  std::this_thread::sleep_for(1600ms);
  EXPECT_EQ(a->TakeUploadLock("bkt/l", 3), Lock::kOurs);
  EXPECT_EQ(b->CheckUploadLock("bkt/l", 1), Lock::kOthers);
}

// A Redis restart loses every mark: the refresh of a save still spooled puts
// its mark back, so other instances wait for it again; a newer save's mark
// is left as it is.
TEST_F(PendingMarksTest, ARefreshPutsBackAMarkLostWithRedis) {
  auto a = Instance(), b = Instance();
  a->SetPending("bkt/r", 1);
  a->SetPending("bkt/n", 2);
  redis_.Stop();
  ASSERT_TRUE(redis_.Start());
  EXPECT_EQ(b->Check("bkt/r"), State::kNone);
  b->SetPending("bkt/n", 9);  // a newer save of bkt/n, on B
  a->Refresh({{"bkt/r", 1}, {"bkt/n", 2}});
  EXPECT_EQ(b->Check("bkt/r"), State::kPending);
  b->Clear("bkt/n", 9, /*failed=*/false);
  EXPECT_EQ(a->Check("bkt/n"), State::kNone) << "the refresh replaced the newer save's mark";
}

// Against a fake Redis: what a real one never does must not change what an
// instance is told.
std::shared_ptr<PendingMarks> InstanceAt(const testing::FakeRedis& fake) {
  RedisMarksOptions options;
  options.address = fake.address();
  return NewRedisPendingMarks(options);
}

TEST(PendingMarksOutOfStep, RepliesNoCommandAskedForAreNeverTakenForTheNextAnswer) {
  using Part = testing::FakeRedis::Part;
  std::string nils;
  for (int i = 0; i < 100; ++i) nils += "$-1\r\n";
  struct Case {
    const char* name;
    std::string unasked;  // empty: a stream of "+OK"
  };
  const Case cases[] = {
      {"a stream of +OK", ""},
      {"nil replies, which would read as no mark", nils},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeRedis fake({Part::kUnaskedAfterReply}, c.unasked);
    ASSERT_TRUE(fake.ok());
    auto marks = InstanceAt(fake);
    marks->SetPending("bkt/x", 1);  // answered "+OK", and then the stray replies
    EXPECT_EQ(marks->Check("bkt/x"), State::kPending);
    EXPECT_EQ(fake.connections(), 2) << "the connection out of step was not reused";
  }
}

TEST(PendingMarksOutOfStep, AReplyThatNeverEndsIsCutOffAfter64KiB) {
  testing::FakeRedis fake({testing::FakeRedis::Part::kEndless});
  ASSERT_TRUE(fake.ok());
  auto marks = InstanceAt(fake);
  EXPECT_EQ(marks->Check("bkt/x"), State::kUnknown);
  const std::uint64_t written = fake.EndlessBytes(20s);
  EXPECT_GT(written, 64u << 10);
  EXPECT_LT(written, 16u << 20) << "read on past the bound";
}

// A Redis that reads and never answers: the first call costs its deadline
// and opens the client's breaker; past the marks' own pause, calls fail at
// once while it hangs, and work again once it answers a probe.
TEST(PendingMarksOutOfStep, AHungRedisCostsOneDeadlineThenCallsFailAtOnce) {
  testing::FakeRedis fake({});
  ASSERT_TRUE(fake.ok());
  RedisMarksOptions options;
  options.address = fake.address();
  options.deadline = 400ms;
  auto marks = NewRedisPendingMarks(options);
  marks->SetPending("bkt/h", 1);
  ASSERT_EQ(marks->Check("bkt/h"), State::kPending);
  fake.Hang(true);
  auto start = Clock::now();
  EXPECT_EQ(marks->Check("bkt/h"), State::kUnknown);
  EXPECT_GE(Clock::now() - start, 400ms);
  std::this_thread::sleep_for(1100ms);  // past the marks' pause after a failure
  start = Clock::now();
  EXPECT_EQ(marks->Check("bkt/h"), State::kUnknown);
  EXPECT_LT(Clock::now() - start, qel::testing::WallClockBound(100ms)) << "the breaker is not open";
  fake.Hang(false);
  const auto until = Clock::now() + 10s;
  State state = State::kUnknown;
  while ((state = marks->Check("bkt/h")) == State::kUnknown && Clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(state, State::kPending);
}

TEST(PendingMarksOutOfStep, AnIpv6LiteralInBracketsIsTheServersAddress) {
  testing::FakeRedis fake({}, "", /*ipv6=*/true);
  if (!fake.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  auto marks = InstanceAt(fake);
  ASSERT_EQ(fake.address().front(), '[');
  marks->SetPending("bkt/v6", 1);
  EXPECT_EQ(marks->Check("bkt/v6"), State::kPending);
}

}  // namespace
}  // namespace qel::resource
