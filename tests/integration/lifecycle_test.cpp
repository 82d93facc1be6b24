// Start-up, failure recovery and shutdown of the service process.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "integration/service.h"
#include "support/wall_clock.h"

namespace qel::testing {
namespace {

std::string TestingBinary() {
  return QEL_TESTING_BINARY;
}

TEST(Lifecycle, FailingHandlerIsAnswered500AndServingGoesOn) {
  TempDir dir;
  Service service({TestingBinary(), dir.path(), BaseEnv({{"PROFILE", "legacy"}})});
  ASSERT_TRUE(service.WaitReady()) << service.Stderr();
  Connection c;
  ASSERT_TRUE(
      c.Send("GET /__test/fail HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cr3t\r\n\r\n"));
  auto failed = c.Read();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "");
  EXPECT_FALSE(failed->HasHeader("Content-Type"));
  EXPECT_FALSE(failed->HasHeader("X-Half-Done"));
  // Same connection, next request.
  ASSERT_TRUE(c.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 404);

  std::string report = service.Stderr();
  EXPECT_NE(report.find("\n\n\x1b[31m"), std::string::npos) << report;
  EXPECT_NE(report.find("deliberate failure for the recovery tests"), std::string::npos);
  EXPECT_NE(report.find("Authorization: *"), std::string::npos);
  EXPECT_EQ(report.find("s3cr3t"), std::string::npos);
  EXPECT_NE(report.find("\x1b[0m"), std::string::npos);
  std::string log = service.WaitForStdoutLines(2);
  EXPECT_NE(log.find("| 500 |"), std::string::npos) << log;
}

TEST(Lifecycle, ClientLeavingDuringALargeAnswerIsLoggedNot500) {
  TempDir dir;
  dir.WriteFile("big.bin", std::string(64 << 20, 'x'));
  Service service({"", dir.path(), BaseEnv({{"PROFILE", "legacy"}, {"UPLOAD_PATH", dir.path()}})});
  ASSERT_TRUE(service.WaitReady()) << service.Stderr();
  {
    Connection c;
    ASSERT_TRUE(c.Send("GET /get?path=big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    char buf[1024];
    ASSERT_GT(::recv(c.fd(), buf, sizeof buf, 0), 0);  // the answer has begun
    c.Abort();
  }
  std::string log = service.WaitForStdoutLines(2);
  EXPECT_NE(log.find("| 200 |"), std::string::npos) << log;
  size_t error_line = log.find("\nError #01: write tcp ");
  ASSERT_NE(error_line, std::string::npos) << log;
  EXPECT_TRUE(log.find("broken pipe", error_line) != std::string::npos ||
              log.find("connection reset by peer", error_line) != std::string::npos)
      << log;
  EXPECT_NE(service.Stderr().find("GET /get?path=big.bin HTTP/1.1"), std::string::npos);
  // Still serving.
  auto r = Exchange(Get("/nothing"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

TEST(Lifecycle, SecondServiceOnTheSamePortExitsWithStatus1) {
  TempDir dir;
  Service first({"", dir.path(), BaseEnv()});
  ASSERT_TRUE(first.WaitReady());
  Service second(
      {"", dir.path(), BaseEnv({{"LISTEN_ADDR", "127.0.0.1:" + std::to_string(first.port())}})});
  EXPECT_EQ(second.Wait(std::chrono::seconds(10)), 1);
  std::string err = second.Stderr();
  EXPECT_EQ(err.rfind("[Qel]", 0), 0u) << err;
  EXPECT_NE(err.find("address already in use"), std::string::npos) << err;
}

TEST(Lifecycle, RunningOutOfDescriptorsPausesAcceptingWithoutEndingIt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes in the service need descriptors of their own (to
  // probe memory, to symbolise); starving the process breaks them, not us.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  TempDir dir;
  // Few loops (each holds descriptors of its own), and a cap on connections
  // above what the descriptors allow.
  ServiceOptions options{"", dir.path(),
                         BaseEnv({{"HTTP_THREADS", "2"}, {"MAX_CONNECTIONS", "1000"}})};
  options.max_open_files = 40;
  Service service(options);
  ASSERT_TRUE(service.WaitReady());
  {
    std::vector<std::unique_ptr<Connection>> crowd;
    for (int i = 0; i < 80; ++i) crowd.push_back(std::make_unique<Connection>());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (service.Stderr().find("retrying in") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string log = service.Stderr();
  // The first pause: 5 ms to three times that.
  std::smatch first;
  ASSERT_TRUE(
      std::regex_search(log, first, std::regex("too many open files; retrying in ([0-9]+)ms")))
      << log;
  EXPECT_GE(std::stoi(first[1]), 5) << log;
  EXPECT_LE(std::stoi(first[1]), 15) << log;
  // Once descriptors are free again (after the current back-off), requests
  // are served as before.
  std::optional<HttpResponse> r;
  for (int attempt = 0; attempt < 50 && !r; ++attempt) {
    r = Exchange(Get("/nothing"));
    if (!r) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(r) << service.Stderr();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(service.Stop(SIGTERM), 0) << service.Stderr();
}

TEST(Lifecycle, DotEnvFillsOnlyWhatTheEnvironmentLacks) {
  TempDir dir;
  dir.WriteFile("f.txt", "from the upload root");
  dir.WriteFile(".env", "# settings\nexport PROFILE=legacy\nUPLOAD_PATH: \"" + dir.path() + "\"\n");
  {
    Service service({"", dir.path(), BaseEnv()});
    ASSERT_TRUE(service.WaitReady());
    auto r = Exchange(Get("/get?path=f.txt"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "from the upload root");
    service.Stop(SIGTERM);
  }
  {
    // Set, even to the empty text, the environment wins.
    Service service({"", dir.path(), BaseEnv({{"PROFILE", ""}})});
    ASSERT_TRUE(service.WaitReady());
    auto r = Exchange(Get("/get?path=f.txt"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "404 page not found");
    service.Stop(SIGTERM);
  }
  {
    // A malformed line: nothing of the file applies, start-up goes on.
    dir.WriteFile(".env", "PROFILE=legacy\nthis line is malformed\n");
    Service service({"", dir.path(), BaseEnv()});
    ASSERT_TRUE(service.WaitReady());
    auto r = Exchange(Get("/get?path=f.txt"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "404 page not found");
  }
}

// Request-log lines held back for an hour unless the process writes them on
// its way out.
constexpr char kLogHeldBack[] = "3600000";

TEST(Lifecycle, TerminationFinishesTheRequestInHandThenExits0) {
  TempDir dir;
  Service service({TestingBinary(), dir.path(),
                   BaseEnv({{"PROFILE", "legacy"},
                            {"UPLOAD_PATH", dir.path()},
                            {"QEL_TEST_LOG_DELAY_MS", kLogHeldBack}})});
  ASSERT_TRUE(service.WaitReady());
  Connection idle;
  ASSERT_TRUE(idle.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.Read());

  // A save whose head has arrived but whose body is still on its way.
  std::string body = R"({"path":"kept.txt","content":"QUJD"})";
  Connection busy;
  // "100 Continue" tells that the service holds the head.
  ASSERT_TRUE(
      busy.Send("POST /save HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n"));
  auto go_on = busy.Read();
  ASSERT_TRUE(go_on);
  ASSERT_EQ(go_on->status, 100);
  ASSERT_TRUE(busy.Send(body.substr(0, 10)));
  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  EXPECT_TRUE(idle.PeerClosed());  // idle connections are closed at once
  bool refused = false;            // no longer accepting, soon after the signal
  for (int attempt = 0; attempt < 100 && !refused; ++attempt) {
    refused = !Connection().ok();
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(refused);
  ASSERT_TRUE(busy.Send(body.substr(10)));
  auto saved = busy.Read();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 204);
  EXPECT_EQ(saved->Header("Connection"), "close");
  EXPECT_EQ(service.Wait(std::chrono::seconds(10)), 0);
  EXPECT_EQ(dir.ReadFile("kept.txt").value_or(""), "ABC");
  // Both requests are in the log, whole and in order, though its batch was
  // not due yet.
  const std::string log = service.Stdout();
  const size_t first = log.find("| GET      \"/nothing\"\n");
  const size_t second = log.find("| POST     \"/save\"\n");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second) << log;
}

TEST(Lifecycle, ShutdownTimeoutBoundsTheWait) {
  TempDir dir;
  Service service({"", dir.path(), BaseEnv({{"PROFILE", "legacy"}, {"SHUTDOWN_TIMEOUT", "1"}})});
  ASSERT_TRUE(service.WaitReady());
  Connection stuck;
  ASSERT_TRUE(stuck.Send(
      "POST /save HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n"));
  auto go_on = stuck.Read();  // the head is in: the request is in hand
  ASSERT_TRUE(go_on);
  ASSERT_EQ(go_on->status, 100);
  ASSERT_TRUE(stuck.Send("{"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(service.Stop(SIGTERM, std::chrono::seconds(10)), 0);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, qel::testing::WallClockBound(std::chrono::seconds(5)));
}

TEST(Lifecycle, ListenerFailureEndsTheProcessBeforeAnythingIsTornDown) {
  TempDir dir;
  Service service({TestingBinary(), dir.path(),
                   BaseEnv({{"PROFILE", "legacy"}, {"QEL_TEST_LOG_DELAY_MS", kLogHeldBack}})});
  ASSERT_TRUE(service.WaitReady()) << service.Stderr();
  Connection answered;
  ASSERT_TRUE(answered.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(answered.Read());
  // The route makes the listener fail, then holds its request for 5 s.
  Connection holder;
  ASSERT_TRUE(holder.Send("GET /__test/break-listener HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(service.Wait(std::chrono::seconds(10)), 1);
  EXPECT_FALSE(holder.Read());  // ended with the process, unanswered
  const std::string err = service.Stderr();
  EXPECT_NE(err.find("[Qel]"), std::string::npos);
  EXPECT_NE(err.find("accept tcp 127.0.0.1:" + std::to_string(service.port()) + ": "),
            std::string::npos)
      << err;
  // The request in hand never saw its route table destroyed under it.
  EXPECT_EQ(err.find("route table destroyed while serving"), std::string::npos) << err;
  // The answered request's log line was written before the process ended.
  EXPECT_NE(service.Stdout().find("| GET      \"/nothing\"\n"), std::string::npos)
      << service.Stdout();
}

}  // namespace
}  // namespace qel::testing
