#include "work/pixel_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "codec/cost.h"
#include "codec/jpeg_survey.h"
#include "image.h"
#include "image/fixtures.h"
#include "support/eventually.h"
#include "work/pool.h"

namespace qel::work {
namespace {

using qel::testing::Eventually;

using std::chrono::milliseconds;

// A share asked for on a thread of its own, held until Drop.
class Taker {
 public:
  Taker(PixelBudget& budget, std::int64_t pixels, std::function<bool()> abandoned = {},
        bool yields = false, std::string client = {})
      : thread_([this, &budget, pixels, abandoned, yields, client] {
          auto lease = budget.Acquire(pixels, abandoned, yields, client);
          if (!lease) {
            refused_ = true;
            return;
          }
          granted_ = true;
          while (!drop_) std::this_thread::sleep_for(milliseconds(1));
        }) {}
  ~Taker() { Drop(); }
  bool granted() const { return granted_; }
  bool refused() const { return refused_; }
  void Drop() {
    drop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> granted_{false}, refused_{false}, drop_{false};
  std::thread thread_;
};

TEST(PixelBudgetTest, SharesWaitFirstComeFirstServed) {
  PixelBudget budget(100, milliseconds(1));
  auto first = budget.Acquire(100);
  ASSERT_TRUE(first.ok());
  Taker b(budget, 60);
  ASSERT_TRUE(Eventually([&] { return budget.waiting() == 1; }));
  Taker c(budget, 60);
  ASSERT_TRUE(Eventually([&] { return budget.waiting() == 2; }));
  Taker d(budget, 30);  // would fit beside b, but c came first
  ASSERT_TRUE(Eventually([&] { return budget.waiting() == 3; }));

  first = PixelBudget::Lease();  // gives back 100
  ASSERT_TRUE(Eventually([&] { return b.granted(); }));
  EXPECT_EQ(budget.granted(), 60);
  EXPECT_EQ(budget.waiting(), 2u);
  EXPECT_FALSE(d.granted());

  b.Drop();
  ASSERT_TRUE(Eventually([&] { return c.granted() && d.granted(); }));
  EXPECT_EQ(budget.granted(), 90);
  c.Drop();
  d.Drop();
  EXPECT_EQ(budget.granted(), 0);
}

TEST(PixelBudgetTest, WaitingSharesAreGrantedInTurnsOverTheirClients) {
  // Every share but the small one is the whole budget, and the small one and
  // any other do not fit together, so they are granted one at a time; the
  // order they are granted in is the order of the turns, whatever the timing.
  struct Ask {
    const char* name;
    const char* client;
    std::int64_t pixels;
  };
  struct Case {
    const char* name;
    std::vector<Ask> asks;  // in the order asked
    std::vector<std::string> granted;
  };
  const Case cases[] = {
      {"one client asks for three before the others ask",
       {{"a1", "10.0.0.1", 100},
        {"a2", "10.0.0.1", 100},
        {"a3", "10.0.0.1", 100},
        {"b1", "10.0.0.2", 100},
        {"c1", "10.0.0.3", 100},
        {"b2", "10.0.0.2", 100}},
       // Round the clients, each one's own in order: the others wait for one
       // of the first client's pictures, not for all three.
       {"a1", "b1", "c1", "a2", "b2", "a3"}},
      {"a small picture asked for last among costly ones",
       {{"a1", "10.0.0.1", 100},
        {"a2", "10.0.0.1", 100},
        {"b1", "10.0.0.2", 100},
        {"s1", "10.0.0.9", 10}},
       // Its turn ends first: it waits for none of them.
       {"s1", "a1", "b1", "a2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PixelBudget budget(100, milliseconds(1));
    auto held = budget.Acquire(100, {}, false, "holder");
    ASSERT_TRUE(held.ok());
    std::vector<std::unique_ptr<Taker>> takers;
    for (const Ask& ask : c.asks) {
      takers.push_back(
          std::make_unique<Taker>(budget, ask.pixels, std::function<bool()>{}, false, ask.client));
      const std::size_t asked = takers.size();
      ASSERT_TRUE(Eventually([&] { return budget.waiting() == asked; })) << ask.name;
    }
    held = PixelBudget::Lease();
    std::vector<std::string> order;
    std::vector<bool> done(takers.size(), false);
    for (std::size_t round = 0; round < takers.size(); ++round) {
      std::size_t granted = takers.size();
      ASSERT_TRUE(Eventually([&] {
        for (std::size_t i = 0; i < takers.size(); ++i)
          if (!done[i] && takers[i]->granted()) granted = i;
        return granted < takers.size();
      }));
      order.push_back(c.asks[granted].name);
      done[granted] = true;
      takers[granted]->Drop();
    }
    EXPECT_EQ(order, c.granted);
  }
}

// The threads of this process, as the kernel counts them.
int ThreadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Shares asked for without a thread: what each was told, in the order told.
struct Told {
  std::mutex mutex;
  std::vector<std::string> granted;
  std::vector<std::pair<std::string, ErrorCode>> refused;
  std::vector<PixelBudget::Lease> leases;
  PixelBudget::Granted For(std::string name) {
    return [this, name](Result<PixelBudget::Lease> lease) {
      std::lock_guard lock(mutex);
      if (!lease) return refused.emplace_back(name, lease.error().code), void();
      granted.push_back(name);
      leases.push_back(std::move(*lease));
    };
  }
  std::size_t Count() {
    std::lock_guard lock(mutex);
    return granted.size() + refused.size();
  }
};

TEST(PixelBudgetTest, SharesAskedWithoutAThreadTakeTheSameTurnsAndHoldNone) {
  PixelBudget budget(100);
  auto held = budget.Acquire(100, {}, false, "holder");
  ASSERT_TRUE(held.ok());
  // One share waits the thread's way; then 64 whole-budget shares of three
  // clients, asked in a burst by one, and an ordinary one of a fourth.
  Taker sync(budget, 100, {}, false, "10.0.0.4");
  ASSERT_TRUE(Eventually([&] { return budget.waiting() == 1; }));
  const int threads = ThreadsOfThisProcess();
  Told told;
  const auto none = std::chrono::steady_clock::time_point::max();
  for (int i = 0; i < 62; ++i)
    budget.AcquireAsync(100, false, "10.0.0.1", none, told.For("a" + std::to_string(i)));
  budget.AcquireAsync(100, false, "10.0.0.2", none, told.For("b0"));
  budget.AcquireAsync(100, false, "10.0.0.3", none, told.For("c0"));
  budget.AcquireAsync(10, false, "10.0.0.5", none, told.For("small"));
  EXPECT_EQ(budget.waiting(), 66u);
  EXPECT_EQ(told.Count(), 0u);
  // None for them (a sanitizer may start one of its own meanwhile).
  EXPECT_LE(ThreadsOfThisProcess(), threads + 1);

  held = PixelBudget::Lease();
  // Each grant is given back at once, as work that is done would (outside
  // the lock: giving back grants the next, whose callback takes it).
  std::vector<std::string> order;
  std::size_t seen = 0;
  bool sync_done = false;
  while (order.size() < 66) {
    ASSERT_TRUE(Eventually([&] { return told.Count() > seen || (sync.granted() && !sync_done); }));
    if (sync.granted() && !sync_done) {
      order.push_back("sync");
      sync.Drop();
      sync_done = true;
      continue;
    }
    std::vector<PixelBudget::Lease> done;
    {
      std::lock_guard lock(told.mutex);
      order.push_back(told.granted[seen++]);
      done.swap(told.leases);
    }
  }
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 6),
            (std::vector<std::string>{"small", "sync", "a0", "b0", "c0", "a1"}));
  ASSERT_TRUE(Eventually([&] { return told.Count() == 65; }));
  EXPECT_TRUE(told.refused.empty());
  EXPECT_EQ(order.back(), "a61");
  EXPECT_EQ(budget.granted(), 0);
  EXPECT_EQ(budget.waiting(), 0u);
}

// A share asked without a thread ends at its deadline or when cancelled,
// gives up its place (whoever it held up goes), and a cancel after its grant
// changes nothing.
TEST(PixelBudgetTest, SharesAskedWithoutAThreadEndAtTheirDeadlineOrWhenCancelled) {
  PixelBudget budget(100);
  auto held = budget.Acquire(60);
  ASSERT_TRUE(held.ok());
  Told told;
  const auto none = std::chrono::steady_clock::time_point::max();
  budget.AcquireAsync(100, false, "a", std::chrono::steady_clock::now() + milliseconds(50),
                      told.For("late"));
  const auto cancelled = budget.AcquireAsync(100, false, "b", none, told.For("cancelled"));
  // Fits now, but its client's share before it does not: it waits for that.
  budget.AcquireAsync(40, false, "a", none, told.For("fits"));
  EXPECT_EQ(budget.waiting(), 3u);
  budget.Cancel(cancelled);
  ASSERT_TRUE(Eventually([&] { return told.Count() == 3; }));
  std::vector<PixelBudget::Lease> leases;
  std::unique_lock lock(told.mutex);
  EXPECT_EQ(told.refused,
            (std::vector<std::pair<std::string, ErrorCode>>{{"cancelled", ErrorCode::kUnavailable},
                                                            {"late", ErrorCode::kTimeout}}));
  EXPECT_EQ(told.granted, std::vector<std::string>{"fits"});
  EXPECT_EQ(budget.granted(), 100);
  budget.Cancel(cancelled);
  leases.swap(told.leases);
  lock.unlock();
  leases.clear();
  held = PixelBudget::Lease();
  EXPECT_EQ(budget.granted(), 0);
  EXPECT_EQ(budget.waiting(), 0u);
}

TEST(PixelBudgetTest, PngSizesOutOfBoundsAreRefusedFromTheHeader) {
  // Each file is its header and a few bytes that are not image data at all:
  // had decoding begun, it would fail with the decoder's error; had the budget
  // been asked (every pixel of it is held), the client's going away would.
  const std::string garbage("not zlib at all", 15);
  struct Case {
    const char* name;
    std::uint32_t width, height;
    std::int64_t target_height;
    const char* error;
  };
  const Case cases[] = {
      {"width 0", 1, 49'000'000, 300, "png: invalid format: invalid image size: 0x0"},
      {"source over the limit", 10'000, 10'000, 100,
       "image: source of 10000x10000 pixels exceeds the limit of 50000000 pixels"},
      {"target over the limit", 1000, 1000, 100'000,
       "image: target of 100000x100000 pixels exceeds the limit of 50000000 pixels"},
  };
  PixelBudget budget(1000, milliseconds(1));
  auto held = budget.Acquire(1000);
  ASSERT_TRUE(held.ok());
  ResizeOptions options;
  options.budget = &budget;
  options.abandoned = [] { return true; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string png = testing::AssemblePng(
        {{"IHDR", testing::Ihdr(c.width, c.height, 8, 2)}, {"IDAT", garbage}, {"IEND", ""}});
    auto scaled = resizeImage(png, c.target_height, options);
    ASSERT_FALSE(scaled.ok());
    EXPECT_EQ(scaled.error().message, c.error);
    EXPECT_EQ(budget.waiting(), 0u);
    EXPECT_EQ(budget.granted(), 1000);
  }
}

TEST(PixelBudgetTest, AShareLargerThanTheBudgetRunsAlone) {
  PixelBudget budget(100, milliseconds(1));
  Taker small(budget, 30);
  ASSERT_TRUE(Eventually([&] { return small.granted(); }));
  Taker huge(budget, 250);
  ASSERT_TRUE(Eventually([&] { return budget.waiting() == 1; }));
  Taker after(budget, 1);
  ASSERT_TRUE(Eventually([&] { return budget.waiting() == 2; }));
  small.Drop();
  ASSERT_TRUE(Eventually([&] { return huge.granted(); }));
  EXPECT_EQ(budget.granted(), 250);
  EXPECT_FALSE(after.granted());
  huge.Drop();
  ASSERT_TRUE(Eventually([&] { return after.granted(); }));
  after.Drop();
  EXPECT_EQ(budget.granted(), 0);
}

TEST(PixelBudgetTest, AYieldingShareLetsOthersPassOnlySoOften) {
  PixelBudget budget(100, milliseconds(1));
  auto held = budget.Acquire(60);
  ASSERT_TRUE(held.ok());
  Taker costly(budget, 80, {}, /*yields=*/true);
  ASSERT_TRUE(Eventually([&] { return budget.waiting() == 1; }));
  // Asked for later, fitting beside what is held: these go first.
  for (int i = 0; i < PixelBudget::kMaxPasses; ++i) {
    SCOPED_TRACE(i);
    Taker ordinary(budget, 10);
    ASSERT_TRUE(Eventually([&] { return ordinary.granted(); }));
  }
  Taker in_line(budget, 10);  // one pass too many: it waits its turn
  ASSERT_TRUE(Eventually([&] { return budget.waiting() == 2; }));
  std::this_thread::sleep_for(milliseconds(20));  // room for a grant out of turn
  EXPECT_FALSE(in_line.granted());
  held = PixelBudget::Lease();
  ASSERT_TRUE(Eventually([&] { return costly.granted() && in_line.granted(); }));
  EXPECT_EQ(budget.granted(), 90);
  costly.Drop();
  in_line.Drop();
  // Two yielding shares: neither passes the other.
  held = budget.Acquire(60).value();
  Taker first(budget, 50, {}, true);
  ASSERT_TRUE(Eventually([&] { return budget.waiting() == 1; }));
  Taker second(budget, 30, {}, true);
  ASSERT_TRUE(Eventually([&] { return budget.waiting() == 2; }));
  std::this_thread::sleep_for(milliseconds(20));  // room for a grant out of turn
  EXPECT_FALSE(second.granted());                 // it would fit, but the first came first
  held = PixelBudget::Lease();
  ASSERT_TRUE(Eventually([&] { return first.granted() && second.granted(); }));
}

TEST(PixelBudgetTest, AnAbandonedShareGivesUpItsPlace) {
  PixelBudget budget(100, milliseconds(1));
  auto held = budget.Acquire(50);
  ASSERT_TRUE(held.ok());
  std::atomic<bool> gone{false};
  Taker leaving(budget, 80, [&] { return gone.load(); });
  ASSERT_TRUE(Eventually([&] { return budget.waiting() == 1; }));
  Taker behind(budget, 40);
  ASSERT_TRUE(Eventually([&] { return budget.waiting() == 2; }));
  EXPECT_FALSE(behind.granted());
  gone = true;
  ASSERT_TRUE(Eventually([&] { return leaving.refused() && behind.granted(); }));
  EXPECT_EQ(budget.granted(), 90);
}

TEST(PixelBudgetTest, NoBudgetGrantsEverythingAtOnce) {
  PixelBudget budget(0);
  auto a = budget.Acquire(std::int64_t{1} << 40);
  auto b = budget.Acquire(std::int64_t{1} << 40);
  EXPECT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(budget.waiting(), 0u);
}

// ---- the share of resizeImage, on every way out ----

std::string NoiseJpeg(int w, int h) {
  testing::JpegPicture j;
  j.width = w;
  j.height = h;
  testing::Noise noise(w * 7 + h);
  for (int i = 0; i < w * h * 3; ++i)
    j.pixels.push_back(static_cast<std::uint8_t>(noise.Next(256)));
  return testing::WriteJpeg(j);
}

std::string OneColumnPng(int h) {
  testing::PngPicture p;
  p.width = 1;
  p.height = h;
  p.color_type = PNG_COLOR_TYPE_RGB;
  p.samples.assign(static_cast<std::size_t>(h) * 3, 7);
  return testing::WritePng(p);
}

TEST(PixelBudgetTest, ResizeGivesItsShareBackOnEveryPath) {
  PixelBudget budget(1000, milliseconds(1));
  ResizeOptions options;
  options.budget = &budget;

  const std::string jpeg = NoiseJpeg(40, 30);
  struct Case {
    const char* name;
    std::string content;
    std::int64_t height;
    bool ok;
  };
  const Case cases[] = {
      {"success", jpeg, 15, true},
      {"decode error", jpeg.substr(0, jpeg.size() / 2), 15, false},
      {"encoder refusal (a width of 0)", OneColumnPng(1000), 10, false},
      {"larger than the budget, alone", jpeg, 300, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resizeImage(c.content, c.height, options).ok(), c.ok);
    EXPECT_EQ(budget.granted(), 0);
    EXPECT_EQ(budget.waiting(), 0u);
  }

  // A failure of the caller's own check, while waiting and once granted.
  auto held = budget.Acquire(1000);
  ASSERT_TRUE(held.ok());
  std::thread releaser([&] {
    Eventually([&] { return budget.waiting() == 1; });
    held = PixelBudget::Lease();
  });
  options.abandoned = [&]() -> bool {
    // Nobody waits once this call's share is granted.
    if (budget.waiting() == 0) throw std::runtime_error("thrown once granted");
    return false;
  };
  EXPECT_THROW((void)resizeImage(jpeg, 15, options), std::runtime_error);
  releaser.join();
  EXPECT_EQ(budget.granted(), 0);
  EXPECT_EQ(budget.waiting(), 0u);

  held = budget.Acquire(1000).value();
  options.abandoned = []() -> bool { throw std::runtime_error("thrown while waiting"); };
  EXPECT_THROW((void)resizeImage(jpeg, 15, options), std::runtime_error);
  options.abandoned = [] { return true; };
  EXPECT_FALSE(resizeImage(jpeg, 15, options).ok());
  EXPECT_EQ(budget.granted(), 1000);
  EXPECT_EQ(budget.waiting(), 0u);
}

TEST(PixelBudgetTest, ManyConcurrentResizesUnderASmallBudgetAllGiveTheSameBytes) {
  const std::string jpeg = NoiseJpeg(300, 200);
  Pool pool(work::PoolOptions{"cpu", 3});
  ResizeOptions alone;
  alone.pool = &pool;
  Result<std::string> want = resizeImage(jpeg, 50, alone);
  ASSERT_TRUE(want.ok()) << want.error().message;

  // Room for one picture and a half: most wait, one runs at a time or two.
  PixelBudget budget((300 * 200 + 75 * 50) * 3 / 2, milliseconds(1));
  ResizeOptions shared = alone;
  shared.budget = &budget;
  std::vector<std::optional<Result<std::string>>> got(12);
  std::vector<std::thread> threads;
  for (auto& slot : got) threads.emplace_back([&] { slot.emplace(resizeImage(jpeg, 50, shared)); });
  for (auto& t : threads) t.join();
  for (const auto& r : got) {
    ASSERT_TRUE(r->ok()) << r->error().message;
    EXPECT_EQ(**r, *want);
  }
  EXPECT_EQ(budget.granted(), 0);
}

// A progressive JPEG takes from the budget for every pass its scans make
// beyond the first: a costly picture waits for room that an ordinary one of
// the same size finds.
TEST(PixelBudgetTest, ScanPassesCountAgainstTheBudget) {
  constexpr int kSide = 256;
  const std::string bomb = testing::ScanBombJpeg(kSide, 100);
  testing::JpegPicture flat;
  flat.width = flat.height = kSide;
  flat.components = 1;
  flat.color_space = 1;  // JCS_GRAYSCALE
  flat.pixels.assign(kSide * kSide, 128);
  const std::string baseline = testing::WriteJpeg(flat);
  // What the decode and the scaling to half the height hold, in bytes.
  const auto share = [&](const std::string& jpeg) {
    return static_cast<std::int64_t>(codec::JpegDecodeBytes(codec::SurveyJpeg(jpeg), kSide, kSide) +
                                     codec::ScaleBytes(kSide, kSide, kSide / 2, kSide / 2));
  };
  const std::int64_t kOrdinaryShare = share(baseline);
  // Besides, 99 further passes over 256x256 coefficients, a raster's bytes
  // for an eighth of them each.
  const std::int64_t kBombShare =
      share(bomb) + 99 * kSide * kSide / kScanPassesPerDecode *
                        static_cast<std::int64_t>(codec::kRasterBytesPerPixel);
  ASSERT_GT(kBombShare, 2 * kOrdinaryShare);

  PixelBudget budget(kBombShare, milliseconds(1));
  ResizeOptions options;
  options.budget = &budget;
  auto held = budget.Acquire(kBombShare - kOrdinaryShare);
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(resizeImage(baseline, kSide / 2, options).ok());  // fits beside what is held

  std::atomic<bool> scaled{false};
  std::thread costly([&] { scaled = resizeImage(bomb, kSide / 2, options).ok(); });
  ASSERT_TRUE(Eventually([&] { return budget.waiting() == 1; }));
  std::this_thread::sleep_for(milliseconds(50));  // room for a grant out of turn
  EXPECT_FALSE(scaled.load());
  EXPECT_EQ(budget.granted(), kBombShare - kOrdinaryShare);
  held = PixelBudget::Lease();
  costly.join();
  EXPECT_TRUE(scaled.load());
  EXPECT_EQ(budget.granted(), 0);
}

// Six scan bombs sent at once, then an ordinary picture. Bombs past the scan
// limit are refused before they decode or take anything. Bombs at the limit,
// through a budget smaller than one of them, run one at a time; the ordinary
// picture waits for the one that runs at most, never for those in line. What
// is checked is that order, not a time: how long the ordinary resize took
// depends on the machine (bench_scan_bomb reports it).
TEST(PixelBudgetTest, ScanBombsDoNotHoldUpAnOrdinaryResize) {
  struct Case {
    const char* name;
    int side;
    int scans;
    std::int64_t budget;
    bool refused;
  };
  const Case cases[] = {
      {"past the limit", 2048, 10000, 100'000'000, true},
      // 512x512 with 99 further passes takes about 15 MB; the ordinary
      // 640x480 to 240 lines about 2 MB.
      {"at the limit", 512, 100, 4'000'000, false},
  };
  const std::string ordinary = NoiseJpeg(640, 480);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bomb = testing::ScanBombJpeg(c.side, c.scans);
    PixelBudget budget(c.budget, milliseconds(1));
    ResizeOptions options;
    options.budget = &budget;
    std::atomic<int> refused{0}, scaled{0};
    std::vector<std::thread> bombs;
    for (int i = 0; i < 6; ++i) {
      bombs.emplace_back([&] {
        Result<std::string> r = resizeImage(bomb, 300, options);
        if (r.ok()) {
          ++scaled;
        } else if (r.error().message.find(" scans exceeds the limit of 100 scans") !=
                   std::string::npos) {
          ++refused;
        }
      });
    }
    if (!c.refused) {
      // Every bomb has asked: one runs, the other five wait in line.
      ASSERT_TRUE(Eventually([&] { return budget.waiting() + scaled.load() >= 5; }));
    }
    const auto sent = std::chrono::steady_clock::now();
    Result<std::string> answer = resizeImage(ordinary, 240, options);
    const int bombs_before = scaled.load();
    const auto waited = std::chrono::steady_clock::now() - sent;
    for (auto& t : bombs) t.join();
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_LE(bombs_before, 1) << "the ordinary resize waited for bombs in line";
    RecordProperty(std::string("ordinary resize ms, bombs ") + c.name,
                   static_cast<int>(std::chrono::duration_cast<milliseconds>(waited).count()));
    EXPECT_EQ(refused.load(), c.refused ? 6 : 0);
    EXPECT_EQ(scaled.load(), c.refused ? 0 : 6);
    EXPECT_EQ(budget.granted(), 0);
  }
}

}  // namespace
}  // namespace qel::work
