// Saves whose body is held in memory until stored are admitted from the
// memory budget before their body is read: while the budget has no room the
// server reads nothing of the body (the client's bytes wait in the socket),
// goes on once room frees, closes a body that waits past the pause time, and
// never holds more than the budget for them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cache/impl/in_mem_cache.h"
#include "config/config.h"
#include "handlers.h"
#include "http/server.h"
#include "image/fixtures.h"
#include "integration/service.h"
#include "mem/budget.h"
#include "metrics/service_metrics.h"
#include "resource/impl/file_manager.h"
#include "support/eventually.h"
#include "support/http_wire.h"
#include "support/process.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kBudget = 4 << 20;

// A PNG of noise, which does not compress: about 3 bytes a pixel.
std::string NoisePicture(int width, int height) {
  PngPicture p;
  p.width = width;
  p.height = height;
  p.color_type = PNG_COLOR_TYPE_RGB;
  std::mt19937 noise(42);
  for (int i = 0; i < width * height * 3; ++i)
    p.samples.push_back(static_cast<std::uint16_t>(noise() & 0xff));
  return WritePng(p);
}

std::string SaveBody(const std::string& path, const std::string& png, int height) {
  return R"({"path":")" + path + R"(","content":")" + Base64Encode(png) +
         R"(","properties":{"height":)" + std::to_string(height) + "}}";
}

// The local store taking files whole, as the S3 store does: a save's content
// is held in memory until it is stored.
class WholeFileStore final : public resource::Manager {
 public:
  explicit WholeFileStore(std::shared_ptr<resource::Manager> inner) : inner_(std::move(inner)) {}
  Result<std::string> Download(const resource::Context& ctx, std::string_view path) override {
    return inner_->Download(ctx, path);
  }
  Result<std::string> Presign(const resource::Context& ctx, std::string_view path) override {
    return inner_->Presign(ctx, path);
  }
  resource::UploadOutcome Upload(resource::UploadRequest request) override {
    return inner_->Upload(std::move(request));
  }

 private:
  std::shared_ptr<resource::Manager> inner_;
};

std::uint64_t BytesReceived() {
  return metrics::Service().bytes_in.Value();
}

// One client connection that sends a save and later reads its answer.
class Saver {
 public:
  explicit Saver(int port) : fd_(wire::ConnectLoopback(port)), reader_(fd_) {}
  ~Saver() {
    if (sending_.joinable()) sending_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  // Sends the head and the body on a thread of its own, since the server
  // may hold the body back; `chunked` sends it in chunks of 64 KiB.
  void Send(const std::string& route, std::string body, bool chunked) {
    sending_ = std::thread([this, route, body = std::move(body), chunked] {
      std::string head = "POST " + route + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                      : "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      if (!wire::WriteAll(fd_, head)) return;
      if (!chunked) {
        sent_all_ = wire::WriteAll(fd_, body);
        return;
      }
      for (std::size_t at = 0; at < body.size(); at += 64 * 1024) {
        const std::string_view piece = std::string_view(body).substr(at, 64 * 1024);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        if (!wire::WriteAll(fd_, std::string(size) + std::string(piece) + "\r\n")) return;
      }
      sent_all_ = wire::WriteAll(fd_, "0\r\n\r\n");
    });
  }
  // Waits for the sending thread; whether all of the body went out.
  bool Sent() {
    if (sending_.joinable()) sending_.join();
    return sent_all_;
  }
  // The status of the answer; 0 when none came.
  int Status() {
    auto head = reader_.ReadHead();
    if (!head) return 0;
    return std::stoi(wire::ParseHead(*head).start_line.substr(9, 3));
  }
  // Whether the server closed the connection within a minute, answering
  // nothing.
  bool ClosedWithoutAnswer() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) return false;
    char byte;
    return ::recv(fd_, &byte, 1, 0) <= 0;
  }

 private:
  int fd_;
  wire::Reader reader_;
  std::thread sending_;
  bool sent_all_ = false;
};

class BodyAdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = resource::newLocalFolder(cache::newInMemCache(), 1h,
                                      resource::LocalFolderOptions{uploads_.path(), false});
    // /save holds its content until stored; /stream writes it as it comes.
    http::Router::Options held;
    held.body_sink = HandleLegacySave(std::make_shared<WholeFileStore>(local_));
    router_.Handle("POST", "/save", nullptr, std::move(held));
    http::Router::Options streamed;
    streamed.body_sink = HandleLegacySave(local_);
    router_.Handle("POST", "/stream", nullptr, std::move(streamed));
  }

  void StartServer(std::chrono::seconds pause = 10s) {
    port_ = FreeLoopbackPort();
    http::ServerOptions server;
    server.listen_addr = *config::ParseListenAddress("127.0.0.1:" + std::to_string(port_));
    server.threads = 2;
    server.read_header_timeout = pause;
    server.memory = &budget_;
    devnull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    server.log_fd = devnull_;
    server_ = std::make_unique<http::Server>(server, router_);
    ASSERT_TRUE(server_->Listen().ok());
    serving_ = std::thread([this] { (void)server_->Serve(); });
    ASSERT_TRUE(WaitForPort(port_, 10s));
  }

  void TearDown() override {
    held_.Reset();
    if (server_) {
      server_->Shutdown();
      EXPECT_TRUE(server_->WaitForConnections(30s));
      serving_.join();
      server_.reset();
      ::close(devnull_);
    }
    EXPECT_LE(budget_.peak(), kBudget) << "the bodies held more than the budget";
  }

  // Takes `bytes` of the budget, as other work would.
  void Occupy(std::uint64_t bytes) {
    auto grant = budget_.TryReserve(bytes);
    ASSERT_TRUE(grant.has_value());
    held_ = std::move(*grant);
  }

  // The stored picture's height, or -1 when nothing readable is stored.
  int StoredHeight(const std::string& name) {
    auto stored = uploads_.ReadFile(name);
    if (!stored) return -1;
    return ReadPng(*stored).height;
  }

  mem::Budget budget_{kBudget};  // outlives the server and its grants
  TempDir uploads_;
  std::shared_ptr<resource::Manager> local_;
  http::Router router_;
  int port_ = 0;
  int devnull_ = -1;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  mem::Budget::Grant held_;
};

// With no room, the server reads the head and nothing of the body; once room
// frees the body is read, scaled and stored. A save that streams into the
// store needs no room at all.
TEST_F(BodyAdmissionTest, AHeldBodyIsReadOnlyOnceAdmitted) {
  StartServer();
  const std::string png = NoisePicture(300, 200);  // ~180 KB, ~240 KB as base64
  Occupy(kBudget);

  Saver streamed(port_);
  ASSERT_TRUE(streamed.connected());
  streamed.Send("/stream", SaveBody("streamed.png", png, 20), false);
  EXPECT_TRUE(streamed.Sent());
  EXPECT_EQ(streamed.Status(), 204);
  EXPECT_EQ(StoredHeight("streamed.png"), 20);

  const std::uint64_t before = BytesReceived();
  Saver waiting(port_);
  ASSERT_TRUE(waiting.connected());
  const std::string body = SaveBody("held.png", png, 20);
  waiting.Send("/save", body, false);
  ASSERT_TRUE(Eventually([&] { return budget_.waiting() == 1; }));
  // Time for reads that must not come.
  std::this_thread::sleep_for(300ms);
  // The head came in one read of at most 4 KiB; the rest of the body waits
  // in the sockets.
  EXPECT_LE(BytesReceived() - before, 4096u);
  EXPECT_FALSE(uploads_.ReadFile("held.png").has_value());

  held_.Reset();
  EXPECT_TRUE(waiting.Sent());
  EXPECT_EQ(waiting.Status(), 204);
  EXPECT_EQ(StoredHeight("held.png"), 20);
  EXPECT_GE(BytesReceived() - before, body.size());
  // The grant goes back with the sink.
  EXPECT_TRUE(Eventually([&] { return budget_.held() == 0; }));
}

// A chunked body is admitted a step ahead of what is read: with part of the
// budget taken it stops partway, waits, and goes on once room frees.
TEST_F(BodyAdmissionTest, AChunkedHeldBodyWaitsWhenItOutgrowsTheRoomThenGoesOn) {
  StartServer();
  const std::string png = NoisePicture(1000, 1000);  // ~3 MB, ~4 MB as base64
  Occupy(kBudget - (1 << 20));
  const std::uint64_t before = BytesReceived();
  Saver saver(port_);
  ASSERT_TRUE(saver.connected());
  const std::string body = SaveBody("chunked.png", png, 10);
  saver.Send("/save", body, true);
  ASSERT_TRUE(Eventually([&] { return budget_.waiting() == 1; }));
  std::this_thread::sleep_for(300ms);  // time for reads that must not come
  const std::uint64_t read = BytesReceived() - before;
  EXPECT_GT(read, 64u * 1024) << "it read nothing before the room ran out";
  EXPECT_LE(read, (1u << 20) + 4096) << "it read past what was admitted";
  EXPECT_LE(budget_.held(), kBudget);

  held_.Reset();
  EXPECT_TRUE(saver.Sent());
  EXPECT_EQ(saver.Status(), 204);
  EXPECT_EQ(StoredHeight("chunked.png"), 10);
  EXPECT_TRUE(Eventually([&] { return budget_.held() == 0; }));
}

// A body that waits for room longer than a body may pause is closed, as a
// stalled body is, and gives up its place in the line.
TEST_F(BodyAdmissionTest, ABodyWaitingPastThePauseTimeIsClosed) {
  StartServer(1s);
  const std::string png = NoisePicture(300, 200);
  Occupy(kBudget);
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "announced length");
    Saver saver(port_);
    ASSERT_TRUE(saver.connected());
    saver.Send("/save", SaveBody("stalled.png", png, 20), chunked);
    ASSERT_TRUE(Eventually([&] { return budget_.waiting() == 1; }));
    EXPECT_TRUE(saver.ClosedWithoutAnswer());
    EXPECT_TRUE(Eventually([&] { return budget_.waiting() == 0; }));
  }
  held_.Reset();
  EXPECT_FALSE(uploads_.ReadFile("stalled.png").has_value());
  EXPECT_TRUE(Eventually([&] { return budget_.held() == 0; }));
}

// Many saves at once, together four times the budget, let in together: each
// is admitted in turn, all are stored, and what they held at once stays
// within the budget (checked at tear-down).
TEST_F(BodyAdmissionTest, SavesTogetherLargerThanTheBudgetTakeTurns) {
  StartServer();
  const std::string png = NoisePicture(500, 500);  // ~750 KB, ~1 MB as base64
  constexpr int kSaves = 16;
  // All of them wait first, so that they are admitted together.
  Occupy(kBudget);
  std::vector<std::unique_ptr<Saver>> savers;
  for (int i = 0; i < kSaves; ++i) {
    savers.push_back(std::make_unique<Saver>(port_));
    ASSERT_TRUE(savers.back()->connected());
    savers.back()->Send("/save", SaveBody("many" + std::to_string(i) + ".png", png, 10), false);
  }
  ASSERT_TRUE(Eventually([&] { return budget_.waiting() == kSaves; }));
  held_.Reset();
  for (int i = 0; i < kSaves; ++i) {
    EXPECT_TRUE(savers[i]->Sent()) << i;
    EXPECT_EQ(savers[i]->Status(), 204) << i;
  }
  for (int i = 0; i < kSaves; ++i) EXPECT_EQ(StoredHeight("many" + std::to_string(i) + ".png"), 10);
  EXPECT_EQ(budget_.waiting(), 0u);
  EXPECT_TRUE(Eventually([&] { return budget_.held() == 0; }));
}

}  // namespace
}  // namespace qel::testing
