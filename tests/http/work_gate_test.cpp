#include "http/work_gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "http/router.h"
#include "http/server.h"
#include "support/eventually.h"
#include "sys/unique_fd.h"
#include "work/pool.h"

namespace qel::http {
namespace {

using qel::testing::Eventually;
using qel::testing::Latch;

using namespace std::chrono_literals;

// Closing waits for the gate's running tasks; those not begun are dropped,
// and what they held is released before Close returns.
TEST(WorkGateTest, CloseWaitsForRunningTasksAndDropsThoseNotBegun) {
  work::Pool pool(work::PoolOptions{"gate", 1, 0, 30s});
  Latch latch;
  std::atomic<bool> started{false}, finished{false}, queued_ran{false};
  auto held = std::make_shared<int>(0);
  std::thread closer;
  {
    WorkGate gate(pool);
    gate.Post([&] {
      started = true;
      latch.Wait();
      finished = true;
    });
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
    gate.Post([&, held] { queued_ran = true; });
    EXPECT_EQ(gate.pending(), 2u);
    std::atomic<bool> closed{false};
    closer = std::thread([&] {
      gate.Close();
      closed = true;
    });
    std::this_thread::sleep_for(20ms);  // room for a Close that would not wait
    EXPECT_FALSE(closed.load());
    latch.Open();
    closer.join();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(queued_ran);
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_FALSE(gate.TryPost([] {}));  // closed
  }
}

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

// One request on its own connection, read until the server closes it.
Answer Get(int port, const std::string& path) {
  Answer answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      std::string all;
      char buffer[4096];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) all.append(buffer, n);
      const auto end = all.find("\r\n\r\n");
      if (all.rfind("HTTP/1.1 ", 0) == 0 && end != std::string::npos) {
        answer.status = std::stoi(all.substr(9, 3));
        answer.head = all.substr(0, end);
        answer.body = all.substr(end + 4);
      }
    }
  }
  ::close(fd);
  return answer;
}

// With every thread of the pool held and its queue full, the next request
// that needs the pool is answered 503 busy at once; the loops still answer
// what needs no pool, and every request taken is answered once released.
TEST(ServerBusyTest, PastTheFullQueueRequestsAreAnsweredBusyAndTheRestOnceReleased) {
  constexpr std::size_t kThreads = 2, kQueue = 3;
  work::Pool pool(work::PoolOptions{"busy", kThreads, kQueue, 30s});
  Latch latch;
  std::atomic<int> entered{0};
  Router router;
  router.Handle("GET", "/block", [&](const Request&, Response& response) {
    ++entered;
    latch.Wait();
    response.body = "done";
  });
  ServerOptions options;
  options.listen_addr = config::ListenAddress{"127.0.0.1:0", "127.0.0.1", 0};  // any free port
  options.threads = 2;
  options.pool = &pool;
  // Closed after the server, whose log writer may still write.
  UniqueFd null_log(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  options.log_fd = null_log.get();
  Server server(options, router);
  ASSERT_TRUE(server.Listen().ok());
  std::thread serving([&] { (void)server.Serve(); });
  const std::string bound = server.bound_address();
  const int port = std::stoi(bound.substr(bound.rfind(':') + 1));

  std::vector<Answer> held(kThreads + kQueue);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < held.size(); ++i)
    clients.emplace_back([&, i] { held[i] = Get(port, "/block"); });
  // Whatever fails below, the clients and the server end.
  struct Ending {
    std::function<void()> run;
    ~Ending() { run(); }
  } ending{[&] {
    latch.Open();
    for (auto& client : clients)
      if (client.joinable()) client.join();
    server.Shutdown();
    if (serving.joinable()) serving.join();
  }};
  ASSERT_TRUE(Eventually([&] { return entered.load() == static_cast<int>(kThreads); }));
  ASSERT_TRUE(Eventually([&] { return pool.queued() == kQueue; }))
      << pool.queued() << " queued, " << pool.threads() << " threads, " << entered.load()
      << " entered, " << server.open_connections() << " open";

  const Answer busy = Get(port, "/block");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, R"({"error":"busy"})");
  EXPECT_NE(busy.head.find("\r\nRetry-After: 1"), std::string::npos) << busy.head;
  EXPECT_NE(busy.head.find("\r\nContent-Type: application/json"), std::string::npos);
  EXPECT_EQ(Get(port, "/nowhere").status, 404);  // answered on the loop

  latch.Open();
  for (auto& client : clients) client.join();
  for (const Answer& answer : held) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "done");
  }
  EXPECT_EQ(entered.load(), static_cast<int>(kThreads + kQueue));
  // Room again.
  EXPECT_EQ(Get(port, "/block").status, 200);
}

}  // namespace
}  // namespace qel::http
