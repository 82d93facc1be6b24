// Saves whose answer waits (for room in the pixel budget) on a server in this
// process: the wait holds no thread, each save is answered once room comes,
// and a client that leaves meanwhile gives up its place and breaks nothing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cache/impl/in_mem_cache.h"
#include "config/config.h"
#include "handlers.h"
#include "http/server.h"
#include "image/fixtures.h"
#include "integration/service.h"
#include "resource/impl/file_manager.h"
#include "support/eventually.h"
#include "support/http_wire.h"
#include "support/process.h"
#include "work/pixel_budget.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;

// The threads of this process, as the kernel counts them.
int ThreadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

std::string Picture(int width, int height) {
  PngPicture p;
  p.width = width;
  p.height = height;
  p.color_type = PNG_COLOR_TYPE_RGB;
  for (int i = 0; i < width * height * 3; ++i) p.samples.push_back(static_cast<std::uint16_t>(i));
  return WritePng(p);
}

// One client connection that sends a save and later reads its answer.
class Saver {
 public:
  Saver(int port, const std::string& path, const std::string& png, int height)
      : fd_(wire::ConnectLoopback(port)), reader_(fd_) {
    const std::string body = R"({"path":")" + path + R"(","content":")" + Base64Encode(png) +
                             R"(","properties":{"height":)" + std::to_string(height) + "}}";
    sent_ = fd_ >= 0 && wire::WriteAll(fd_,
                                       "POST /save HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       "Content-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  ~Saver() { Leave(); }
  bool sent() const { return sent_; }
  // The status of the answer; 0 when none came.
  int Status() {
    auto head = reader_.ReadHead();
    if (!head) return 0;
    const wire::Head parsed = wire::ParseHead(*head);
    return std::stoi(parsed.start_line.substr(9, 3));
  }
  // Leaves: a clean end, or a reset.
  void Leave(bool reset = false) {
    if (fd_ < 0) return;
    if (reset) {
      linger hard{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  wire::Reader reader_;
  bool sent_ = false;
};

class DeferredSaveTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kBudget = 1'000'000;

  void SetUp() override {
    store_ = resource::newLocalFolder(cache::newInMemCache(), 1h,
                                      resource::LocalFolderOptions{uploads_.path(), false});
    budget_ = std::make_shared<work::PixelBudget>(kBudget);
    SaveOptions options;
    options.budget = budget_;
    http::Router::Options save;
    save.body_sink = HandleLegacySave(store_, std::move(options));
    router_.Handle("POST", "/save", nullptr, std::move(save));
    port_ = FreeLoopbackPort();
    http::ServerOptions server;
    server.listen_addr = *config::ParseListenAddress("127.0.0.1:" + std::to_string(port_));
    server.threads = 2;
    devnull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    server.log_fd = devnull_;
    server_ = std::make_unique<http::Server>(server, router_);
    ASSERT_TRUE(server_->Listen().ok());
    serving_ = std::thread([this] { (void)server_->Serve(); });
    ASSERT_TRUE(WaitForPort(port_, 10s));
  }

  void TearDown() override {
    held_ = work::PixelBudget::Lease();
    server_->Shutdown();
    EXPECT_TRUE(server_->WaitForConnections(30s));
    serving_.join();
    server_.reset();
    ::close(devnull_);
  }

  // Takes the whole budget, as one picture far larger than it would.
  void FillBudget() {
    auto lease = budget_->Acquire(kBudget, {}, false, "10.9.9.9");
    ASSERT_TRUE(lease.ok());
    held_ = std::move(*lease);
  }

  TempDir uploads_;
  std::shared_ptr<resource::Manager> store_;
  std::shared_ptr<work::PixelBudget> budget_;
  http::Router router_;
  int port_ = 0;
  int devnull_ = -1;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  work::PixelBudget::Lease held_;
};

TEST_F(DeferredSaveTest, SavesWaitingForThePixelBudgetHoldNoThread) {
  const std::string png = Picture(64, 48);
  // One save first, so that the pools have started what they keep.
  {
    Saver warm(port_, "warm.png", png, 24);
    ASSERT_TRUE(warm.sent());
    ASSERT_EQ(warm.Status(), 204);
  }
  FillBudget();
  const int threads = ThreadsOfThisProcess();
  constexpr int kSaves = 64;
  std::vector<std::unique_ptr<Saver>> savers;
  for (int i = 0; i < kSaves; ++i) {
    // One at a time: each waits before the next comes, so a wait that held a
    // thread would take one more each time.
    savers.push_back(std::make_unique<Saver>(port_, "s" + std::to_string(i) + ".png", png, 24));
    ASSERT_TRUE(savers.back()->sent());
    ASSERT_TRUE(Eventually([&] { return budget_->waiting() == savers.size(); })) << i;
  }
  // A worker or two may have started while another had not yet gone idle.
  EXPECT_LE(ThreadsOfThisProcess(), threads + 4);

  held_ = work::PixelBudget::Lease();
  for (int i = 0; i < kSaves; ++i) EXPECT_EQ(savers[i]->Status(), 204) << i;
  for (int i = 0; i < kSaves; ++i) {
    auto stored = uploads_.ReadFile("s" + std::to_string(i) + ".png");
    ASSERT_TRUE(stored.has_value()) << i;
    const DecodedPng scaled = ReadPng(*stored);
    EXPECT_EQ(scaled.width, 32);
    EXPECT_EQ(scaled.height, 24);
  }
  EXPECT_EQ(budget_->granted(), 0);
}

// A client that leaves while its save waits gives up its place, whether it
// ends cleanly or resets, and its save is not stored; the one behind it is.
TEST_F(DeferredSaveTest, AClientThatLeavesWhileItsSaveWaitsGivesUpItsPlace) {
  const std::string png = Picture(64, 48);
  FillBudget();
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "clean end");
    const std::string gone = reset ? "gone-reset.png" : "gone.png";
    Saver leaving(port_, gone, png, 24);
    ASSERT_TRUE(leaving.sent());
    ASSERT_TRUE(Eventually([&] { return budget_->waiting() == 1; }));
    leaving.Leave(reset);
    ASSERT_TRUE(Eventually([&] { return budget_->waiting() == 0; }));
    EXPECT_FALSE(uploads_.ReadFile(gone).has_value());
  }
  Saver staying(port_, "stays.png", png, 24);
  ASSERT_TRUE(staying.sent());
  ASSERT_TRUE(Eventually([&] { return budget_->waiting() == 1; }));
  held_ = work::PixelBudget::Lease();
  EXPECT_EQ(staying.Status(), 204);
  EXPECT_TRUE(uploads_.ReadFile("stays.png").has_value());
  EXPECT_TRUE(Eventually([&] { return budget_->granted() == 0; }));
}

}  // namespace
}  // namespace qel::testing
