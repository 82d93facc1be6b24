// How the service holds connections: threads only for work in progress,
// time limits on every phase (writes included), framing, and stopping with
// connections in every state.

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/service.h"
#include "support/eventually.h"
#include "support/wall_clock.h"

namespace qel::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string TestingBinary() {
  return QEL_TESTING_BINARY;
}

int ThreadCount(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!dir) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count;
}

// A client that will read nothing (its answers are larger than any buffer
// between the two of us).
std::unique_ptr<Connection> NonReader() {
  return std::make_unique<Connection>();
}

// Requests enough to answer that their answers fill every buffer.
std::string ManyRequests() {
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n";
  return many;
}

// Sends as much of `bytes` as the connection takes without waiting: a client
// that never reads soon finds the service no longer reading either.
void SendWhatFits(Connection& c, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n =
        ::send(c.fd(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Reads and drops what the service sent until it ends the connection; false
// when it has not within `timeout`.
bool ReadsToTheEnd(Connection& c, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  char buf[65536];
  while (Clock::now() < deadline) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::recv(c.fd(), buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

std::string SaveBody(const std::string& path, const std::string& bytes) {
  return R"({"path":")" + path + R"(","content":")" + Base64Encode(bytes) + R"("})";
}

TEST(EventLoop, ClientsThatStopReadingAreClosedByTheWriteTimeout) {
  TempDir dir;
  dir.WriteFile("big.bin", std::string(64 << 20, 'x'));
  Service service(
      {"", dir.path(),
       BaseEnv({{"PROFILE", "legacy"}, {"UPLOAD_PATH", dir.path()}, {"HTTP_WRITE_TIMEOUT", "1"}})});
  ASSERT_TRUE(service.WaitReady());
  // One asks for a large file and reads none of it; the other pipelines
  // small requests without reading their answers.
  auto large = NonReader();
  ASSERT_TRUE(large->Send(Get("/get?path=big.bin")));
  auto pipelined = NonReader();
  SendWhatFits(*pipelined, ManyRequests());
  // Both are given up once their answers make no progress for a second.
  const std::string timed_out = ": i/o timeout\n";
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string log = service.Stdout();
        return log.find("/get?path=big.bin") != std::string::npos &&
               log.find(timed_out) != std::string::npos;
      },
      10s))
      << service.Stdout().substr(0, 2000);
  const std::string log = service.Stdout();
  const auto line = log.find("\"/get?path=big.bin\"\nError #01: write tcp 127.0.0.1:");
  EXPECT_NE(line, std::string::npos);
  // Meanwhile, and afterwards, everyone else is served at once.
  const auto start = Clock::now();
  auto r = Exchange(Get("/nothing"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_LT(Clock::now() - start, qel::testing::WallClockBound(1s));
  EXPECT_TRUE(ReadsToTheEnd(*large, 10s));
}

TEST(EventLoop, IdleConnectionsHoldNoThreadAndABlockedHandlerHoldsNoLoop) {
  TempDir dir;
  // One loop: a handler that blocks must not stop the others on it.
  Service service(
      {TestingBinary(), dir.path(), BaseEnv({{"PROFILE", "legacy"}, {"HTTP_THREADS", "1"}})});
  ASSERT_TRUE(service.WaitReady());
  ASSERT_TRUE(Exchange(Get("/nothing")));
  const int before = ThreadCount(service.pid());
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<Connection>());
    ASSERT_TRUE(idle.back()->ok());
  }
  // Half of them have sent part of a head, and trickle on.
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(idle[i]->Send("GET /noth"));
  std::this_thread::sleep_for(200ms);  // time for a thread per connection to show, were there one
  EXPECT_LE(ThreadCount(service.pid()), before) << "threads grew with idle connections";

  // A worker thread starting tells that the handler is running and blocks.
  const int threads = ThreadCount(service.pid());
  Connection blocked;
  ASSERT_TRUE(blocked.Send(Get("/__test/sleep?ms=2000")));
  ASSERT_TRUE(Eventually([&] { return ThreadCount(service.pid()) > threads; }, 5s));
  const auto start = Clock::now();
  auto r = Exchange(Get("/nothing"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_LT(Clock::now() - start, qel::testing::WallClockBound(1s));
  auto slept = blocked.Read();
  ASSERT_TRUE(slept);
  EXPECT_EQ(slept->body, "slept");
  // The trickling heads still complete.
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(idle[i]->Send("ing HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 150; ++i) {
    auto answer = idle[i]->Read();
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->status, 404);
  }
}

// Past the I/O pool's threads and queue (IO_THREADS, IO_QUEUE) a request
// that needs the pool is answered 503 busy at once, while the loop answers
// the rest; once the pool's work ends, every request it took is answered.
TEST(EventLoop, PastTheIoPoolsQueueRequestsAreAnsweredBusy) {
  TempDir dir;
  Service service({TestingBinary(), dir.path(),
                   BaseEnv({{"PROFILE", "legacy"},
                            {"HTTP_THREADS", "1"},
                            {"IO_THREADS", "2"},
                            {"IO_QUEUE", "2"}})});
  ASSERT_TRUE(service.WaitReady());
  auto held = [] {
    auto r = Exchange(Get("/__test/held"));
    return r ? r->body : std::string("no answer");
  };
  std::vector<std::unique_ptr<Connection>> holders;
  for (int i = 0; i < 2; ++i) {
    holders.push_back(std::make_unique<Connection>());
    ASSERT_TRUE(holders.back()->Send(Get("/__test/hold")));
  }
  ASSERT_TRUE(Eventually([&] { return held() == "held=2 queued=0"; }, 10s)) << held();
  for (int i = 0; i < 2; ++i) {
    holders.push_back(std::make_unique<Connection>());
    ASSERT_TRUE(holders.back()->Send(Get("/__test/hold")));
  }
  ASSERT_TRUE(Eventually([&] { return held() == "held=2 queued=2"; }, 10s)) << held();

  auto busy = Exchange(Get("/__test/hold"));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->Header("Retry-After"), "1");
  EXPECT_EQ(busy->body, R"({"error":"busy"})");
  auto missing = Exchange(Get("/nothing"));  // answered on the loop
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  auto opened = Exchange(Get("/__test/release"));
  ASSERT_TRUE(opened);
  for (auto& holder : holders) {
    auto answer = holder->Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "released");
  }
}

TEST(EventLoop, APipeliningNonReaderFreesItsSlotOnceTimedOut) {
  TempDir dir;
  Service service(
      {"", dir.path(),
       BaseEnv({{"PROFILE", "legacy"}, {"MAX_CONNECTIONS", "1"}, {"HTTP_WRITE_TIMEOUT", "1"}})});
  ASSERT_TRUE(service.WaitReady());
  auto hog = NonReader();
  SendWhatFits(*hog, ManyRequests());
  // The only slot is taken; the next client waits in the backlog until the
  // hog is given up, then is served.
  const auto start = Clock::now();
  auto r = Exchange(Get("/nothing"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_LT(Clock::now() - start, qel::testing::WallClockBound(8s));
}

constexpr const char* kKeepAliveGet = "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n";

// Sends `request` on `c` and reads the answer's status; 0 for none.
int StatusOn(Connection& c, const std::string& request) {
  if (!c.Send(request)) return 0;
  auto answer = c.Read();
  return answer ? answer->status : 0;
}

TEST(EventLoop, AtTheCapTheLongestIdleConnectionMakesRoom) {
  TempDir dir;
  // One loop: each connection is listed idle as its answer goes out, before
  // the next request is read.
  Service service(
      {"", dir.path(),
       BaseEnv({{"PROFILE", "legacy"}, {"HTTP_THREADS", "1"}, {"MAX_CONNECTIONS", "4"}})});
  ASSERT_TRUE(service.WaitReady());
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Connection>());
    ASSERT_EQ(StatusOn(*held.back(), kKeepAliveGet), 404) << i;
  }
  // The first is used again: now the second has waited longest.
  ASSERT_EQ(StatusOn(*held[0], kKeepAliveGet), 404);
  // Every slot is held by an idle connection; a new client is served at once
  // (before, it waited in the backlog for an idle time-out) ...
  auto fresh = Exchange(Get("/nothing"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 404);
  // ... and only the longest idle was closed for it.
  EXPECT_TRUE(held[1]->PeerClosed());
  for (int i : {0, 2, 3}) EXPECT_EQ(StatusOn(*held[i], kKeepAliveGet), 404) << i;
}

TEST(EventLoop, IdleSocketsReopenedWheneverClosedDoNotKeepANewClientOut) {
  constexpr int kCap = 20;
  constexpr int kProbes = 5;
  TempDir dir;
  Service service({"", dir.path(),
                   BaseEnv({{"PROFILE", "legacy"}, {"MAX_CONNECTIONS", std::to_string(kCap)}})});
  ASSERT_TRUE(service.WaitReady());
  // Sockets that never send a byte take every slot, and each one the service
  // closes is opened again at once.
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < kCap; ++i) idle.push_back(std::make_unique<Connection>());
  std::atomic<bool> stop{false};
  std::atomic<int> reopened{0};
  std::thread holder([&] {
    while (!stop.load()) {
      std::vector<pollfd> fds;
      for (auto& c : idle) fds.push_back(pollfd{c->fd(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char byte;
        if (::recv(fds[i].fd, &byte, 1, MSG_DONTWAIT) > 0) continue;
        idle[i] = std::make_unique<Connection>();
        ++reopened;
      }
    }
  });
  Clock::duration slowest{0};
  for (int i = 0; i < kProbes; ++i) {
    const auto start = Clock::now();
    auto probe = Exchange(Get("/nothing"));
    slowest = std::max(slowest, Clock::now() - start);
    ASSERT_TRUE(probe) << i;
    EXPECT_EQ(probe->status, 404);
  }
  // The first probe found every slot held: idle sockets were closed for it.
  // (Later ones may find a slot that a reopening socket has not yet taken.)
  EXPECT_TRUE(Eventually([&] { return reopened.load() >= 1; }, 10s));
  stop = true;
  holder.join();
  std::printf("slowest of %d probes against %d held idle sockets: %.1f ms; %d sockets reopened\n",
              kProbes, kCap, std::chrono::duration<double, std::milli>(slowest).count(),
              reopened.load());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(slowest, 1s);
#endif
}

TEST(EventLoop, PastItsShareAnAddressGivesUpItsIdleConnectionOrIsClosed) {
  TempDir dir;
  Service service(
      {"", dir.path(),
       BaseEnv({{"PROFILE", "legacy"}, {"HTTP_THREADS", "1"}, {"MAX_CONNECTIONS_PER_IP", "2"}})});
  ASSERT_TRUE(service.WaitReady());
  Connection first, second;
  ASSERT_EQ(StatusOn(first, kKeepAliveGet), 404);
  ASSERT_EQ(StatusOn(second, kKeepAliveGet), 404);
  // A third from the same address: its longest-idle connection makes room.
  Connection third;
  ASSERT_EQ(StatusOn(third, kKeepAliveGet), 404);
  EXPECT_TRUE(first.PeerClosed());
  // With both of its connections busy ("100 Continue" tells that the service
  // holds the head and waits for the body), a further one is closed at once.
  const std::string waiting_body =
      "POST /nothing HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n";
  for (Connection* busy : {&second, &third}) ASSERT_EQ(StatusOn(*busy, waiting_body), 100);
  Connection refused;
  EXPECT_TRUE(refused.PeerClosed());
  // The busy ones were left alone.
  for (Connection* busy : {&second, &third}) {
    ASSERT_TRUE(busy->Send("body"));
    auto answer = busy->Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
  }
}

TEST(EventLoop, TransferEncodingsNotEndingInChunkedAreRefusedAndClose) {
  TempDir dir;
  Service service({"", dir.path(), BaseEnv({{"PROFILE", "legacy"}})});
  ASSERT_TRUE(service.WaitReady());
  // What a proxy that honours Transfer-Encoding reads as one body must not
  // run here as a second request.
  const std::string smuggled = "GET /presign?path=x HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const std::string codings : {"identity", "gzip, chunked, br", "chunked, identity", "gzip"}) {
    Connection c;
    ASSERT_TRUE(c.Send("POST /save HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + codings +
                       "\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" +
                       smuggled));
    auto r = c.Read();
    ASSERT_TRUE(r) << codings;
    EXPECT_EQ(r->status, 400) << codings;
    EXPECT_EQ(r->Header("Connection"), "close") << codings;
    EXPECT_FALSE(c.Read()) << codings << ": a second answer";
  }
  // Chunked framing itself still works, for saves as for every other route.
  const std::string body = SaveBody("chunked.txt", "ABC");
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  auto r = Exchange(
      "POST /save HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" +
      std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
}

TEST(EventLoop, BodiesAreBoundedByPausesAndRateNotByTotalTime) {
  TempDir dir;
  Service service({"", dir.path(),
                   BaseEnv({{"PROFILE", "legacy"},
                            {"UPLOAD_PATH", dir.path()},
                            {"HTTP_READ_HEADER_TIMEOUT", "1"},
                            {"HTTP_MIN_BODY_RATE", "1000"}})});
  ASSERT_TRUE(service.WaitReady());
  // A steady body, chunked and with a length, for three head times.
  const std::string bytes(60000, 'q');
  const std::string body = SaveBody("steady.bin", bytes);
  for (bool chunked : {false, true}) {
    Connection c;
    ASSERT_TRUE(c.Send(std::string("POST /save HTTP/1.1\r\nHost: x\r\n") +
                       (chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                                : "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n")));
    const std::size_t step = body.size() / 15 + 1;
    for (std::size_t at = 0; at < body.size(); at += step) {
      std::string piece = body.substr(at, step);
      if (chunked) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        piece = size + piece + "\r\n";
      }
      ASSERT_TRUE(c.Send(piece));
      std::this_thread::sleep_for(200ms);  // the body's pace
    }
    if (chunked) {
      ASSERT_TRUE(c.Send("0\r\n\r\n"));
    }
    auto r = c.Read();
    ASSERT_TRUE(r) << (chunked ? "chunked" : "with a length");
    EXPECT_EQ(r->status, 204);
    EXPECT_EQ(dir.ReadFile("steady.bin").value_or(""), bytes);
  }
  // A body that pauses longer than the head time is cut off.
  Connection paused;
  ASSERT_TRUE(paused.Send("POST /save HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{"));
  EXPECT_TRUE(paused.PeerClosed(4s));
}

TEST(EventLoop, BodiesBelowTheMinimumRateAreCutOff) {
  TempDir dir;
  Service service({TestingBinary(), dir.path(),
                   BaseEnv({{"PROFILE", "legacy"},
                            {"UPLOAD_PATH", dir.path()},
                            {"HTTP_MIN_BODY_RATE", "1000"},
                            {"QEL_TEST_BODY_RATE_WINDOW_S", "1"}})});
  ASSERT_TRUE(service.WaitReady());
  // A byte every 100 ms never pauses long, but sends 10 bytes a second.
  Connection slow;
  ASSERT_TRUE(slow.Send("POST /save HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"));
  const auto start = Clock::now();
  bool closed = false;
  while (!closed && Clock::now() - start < 5s) {
    if (!slow.Send("x")) break;
    closed = slow.PeerClosed(100ms);
  }
  EXPECT_TRUE(closed || Clock::now() - start < 5s);
  EXPECT_LT(Clock::now() - start, qel::testing::WallClockBound(4s));
}

TEST(EventLoop, FailuresOnEitherSideOfTheHandOffAreAnswered500) {
  TempDir dir;
  Service service({TestingBinary(), dir.path(), BaseEnv({{"PROFILE", "legacy"}})});
  ASSERT_TRUE(service.WaitReady());
  struct Case {
    std::string request;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"GET /__test/fail-on-loop HTTP/1.1\r\nHost: x\r\n\r\n", "failure on the event loop"},
      {"GET /__test/fail HTTP/1.1\r\nHost: x\r\n\r\n", "deliberate failure for the recovery"},
      {"POST /__test/fail-sink?at=consume HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       "failure while taking the body"},
      {"POST /__test/fail-sink?at=finish HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       "failure after the body"},
  };
  for (const Case& c : cases) {
    Connection conn;
    ASSERT_TRUE(conn.Send(c.request));
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.request << service.Stderr();
    EXPECT_EQ(r->status, 500) << c.request;
    EXPECT_EQ(r->body, "");
    // The same connection goes on.
    ASSERT_TRUE(conn.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto next = conn.Read();
    ASSERT_TRUE(next) << c.request;
    EXPECT_EQ(next->status, 404);
    EXPECT_TRUE(
        Eventually([&] { return service.Stderr().find(c.failure) != std::string::npos; }, 5s))
        << c.failure;
  }
}

TEST(EventLoop, StoppingClosesIdleConnectionsAndFinishesBusyOnes) {
  TempDir dir;
  Service service(
      {TestingBinary(), dir.path(),
       BaseEnv({{"PROFILE", "legacy"}, {"UPLOAD_PATH", dir.path()}, {"SHUTDOWN_TIMEOUT", "10"}})});
  ASSERT_TRUE(service.WaitReady());
  Connection idle;  // has never sent anything
  Connection used;  // idle after an answer
  ASSERT_TRUE(used.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(used.Read());
  Connection half_head;
  ASSERT_TRUE(half_head.Send("GET /nothing HTTP/1.1\r\nHo"));
  const std::string body = SaveBody("late.txt", "late bytes");
  Connection in_body;
  // "100 Continue" tells that the service holds the head and waits for the body.
  ASSERT_TRUE(
      in_body.Send("POST /save HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                   "Content-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n"));
  auto go_on = in_body.Read();
  ASSERT_TRUE(go_on);
  ASSERT_EQ(go_on->status, 100);
  ASSERT_TRUE(in_body.Send(body.substr(0, 8)));
  // A worker thread starting tells that the service has handed the request on.
  const int threads = ThreadCount(service.pid());
  Connection handling;
  ASSERT_TRUE(handling.Send(Get("/__test/sleep?ms=1000")));
  ASSERT_TRUE(Eventually([&] { return ThreadCount(service.pid()) > threads; }, 5s));
  // Time for the trickled head to arrive, as far as it goes. Nothing tells
  // from outside that it has; a connection that had not sent it yet would be
  // closed as idle, the same outcome, so this pause only makes the mid-head
  // case the one most runs see.
  std::this_thread::sleep_for(100ms);

  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  EXPECT_TRUE(idle.PeerClosed());
  EXPECT_TRUE(used.PeerClosed());
  EXPECT_TRUE(half_head.PeerClosed());
  auto slept = handling.Read();
  ASSERT_TRUE(slept);
  EXPECT_EQ(slept->body, "slept");
  ASSERT_TRUE(in_body.Send(body.substr(8)));
  auto saved = in_body.Read();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 204);
  EXPECT_EQ(service.Wait(10s), 0);
  EXPECT_EQ(dir.ReadFile("late.txt").value_or(""), "late bytes");
}

}  // namespace
}  // namespace qel::testing
