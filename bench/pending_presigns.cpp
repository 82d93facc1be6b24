// Presigns waiting on one pending path, and what they cost everyone else:
// one instance with the S3 store (s3rver behind the signature-checking front)
// and Redis. Its S3 traffic passes a forwarder that holds back every PUT
// (the upload of the pending save) until released, and passes the rest.
//   1. An object "other" is saved and stored; then a save of "pending" is
//      spooled, its upload held.
//   2. PRESIGNS presigns (default 600) of "pending" are sent at once, each on
//      its own connection, while a GET of "other" runs every GET_EVERY_MS
//      (default 5) for HOLD_SECONDS (default 5); the service's threads are
//      read from /proc every 5 ms. The same GETs run for a second before, as
//      the reference.
//   3. The upload is released; every presign is read until ANSWER_SECONDS
//      (default 45) after it was sent.
// Printed per binary: the most threads, the presigns' answers by status (0:
// none in time), and the GETs' latency (p50, p99, max). With BASE_BINARY set
// (a qel built from an earlier commit), the same for it, in the same run.
// Targets: threads <= 2 x cores + 32, all presigns answered, GET p99 < 50 ms.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "drill_client.h"
#include "measure.h"
#include "support/redis_server.h"
#include "support/s3_peer.h"

namespace qel::bench {
namespace {

using namespace std::chrono_literals;

// A loopback TCP forwarder that holds back requests beginning with "PUT "
// while holding, and passes everything else at once.
class PutHolder {
 public:
  explicit PutHolder(int upstream_port) : upstream_port_(upstream_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0 ||
        ::listen(listen_fd_, 64) != 0)
      Fail("the forwarder could not listen");
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~PutHolder() {
    Hold(false);
    stopping_ = true;
    {
      std::lock_guard lock(mutex_);
      for (Link& link : links_) {
        ::shutdown(link.client, SHUT_RDWR);
        ::shutdown(link.upstream, SHUT_RDWR);
      }
    }
    acceptor_.join();
    for (Link& link : links_) {
      link.to_upstream.join();
      link.to_client.join();
      ::close(link.client);
      ::close(link.upstream);
    }
    ::close(listen_fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Hold(bool hold) {
    std::lock_guard lock(mutex_);
    holding_ = hold;
    changed_.notify_all();
  }
  long held() const { return held_.load(); }

 private:
  struct Link {
    int client = -1, upstream = -1;
    std::thread to_upstream, to_client;
  };

  void AcceptLoop() {
    while (!stopping_) {
      pollfd ready{listen_fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int upstream = testing::wire::ConnectLoopback(upstream_port_);
      if (upstream < 0) {
        ::close(client);
        continue;
      }
      // A relay that waits for acks would add the peers' delayed-ack pause
      // (tens of ms) to every answer written in parts, and the GETs timed
      // here would measure the relay rather than the service.
      const int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mutex_);
      Link& link = links_.emplace_back();
      link.client = client;
      link.upstream = upstream;
      link.to_upstream = std::thread([this, &link] { Pump(link.client, link.upstream, true); });
      link.to_client = std::thread([this, &link] { Pump(link.upstream, link.client, false); });
    }
  }

  void Pump(int from, int to, bool requests) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(from, buffer, sizeof buffer);
      if (n <= 0) break;
      if (requests && std::string_view(buffer, static_cast<size_t>(n)).starts_with("PUT ")) {
        std::unique_lock lock(mutex_);
        if (holding_) ++held_;
        changed_.wait(lock, [&] { return !holding_ || stopping_; });
      }
      ssize_t sent = 0;
      while (sent < n) {
        const ssize_t w = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += w;
      }
      if (sent < n) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  const int upstream_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<long> held_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  std::list<Link> links_;
  std::thread acceptor_;
};

struct Figures {
  int max_threads = 0;
  std::map<int, int> statuses;
  std::vector<double> get_ms;
  std::vector<double> idle_get_ms;  // before the presigns
  long held_puts = 0;
};

// Sends `request` on `count` new connections at once and reads each one's
// status line until `deadline` (0: none in time).
class Presigns {
 public:
  Presigns(int port, const std::string& request, int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = testing::wire::ConnectLoopback(port);
      if (fd < 0) {
        ++statuses_[0];
        continue;
      }
      ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      if (sent != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        ++statuses_[0];
        continue;
      }
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      open_.push_back({fd, std::string()});
    }
  }
  ~Presigns() {
    for (auto& [fd, got] : open_) ::close(fd);
  }
  std::map<int, int> Read(Clock::time_point deadline) {
    while (!open_.empty() && Clock::now() < deadline) {
      std::vector<pollfd> fds;
      for (auto& [fd, got] : open_) fds.push_back({fd, POLLIN, 0});
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(1, left.count()))) <= 0)
        continue;
      for (size_t i = fds.size(); i-- > 0;) {
        if (fds[i].revents == 0) continue;
        auto& [fd, got] = open_[i];
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) got.append(buffer, static_cast<size_t>(n));
        const bool line = got.find("\r\n") != std::string::npos;
        if (line || n == 0 || (n < 0 && errno != EAGAIN)) {
          int status = 0;
          if (line && got.rfind("HTTP/1.1 ", 0) == 0) status = std::atoi(got.c_str() + 9);
          ++statuses_[status];
          ::close(fd);
          open_.erase(open_.begin() + static_cast<long>(i));
        }
      }
    }
    if (!open_.empty()) statuses_[0] += static_cast<int>(open_.size());
    return statuses_;
  }

 private:
  std::vector<std::pair<int, std::string>> open_;
  std::map<int, int> statuses_;
};

Figures Run(const std::string& binary, testing::S3Peer& peer, testing::RedisServer& redis) {
  const int presigns = EnvInt("PRESIGNS", 600);
  const auto hold = std::chrono::seconds(EnvInt("HOLD_SECONDS", 5));
  const auto get_every = std::chrono::milliseconds(EnvInt("GET_EVERY_MS", 5));
  const auto answer_within = std::chrono::seconds(EnvInt("ANSWER_SECONDS", 45));
  static int round = 0;
  const std::string bucket =
      "pending-presigns-" + std::to_string(::getpid()) + "-" + std::to_string(round++);
  if (!peer.CreateBucket(bucket)) Fail("cannot create the bucket");
  PutHolder holder(peer.port());
  testing::TempDir dir;
  std::map<std::string, std::string> env = peer.ClientEnv();
  env["PROFILE"] = "legacy,s3,redis";
  env["HOME"] = dir.path();
  env["AWS_ENDPOINT_URL_S3"] = holder.url();
  env["REDIS_URL"] = redis.address();
  env["REDIS_PASSWORD"] = redis.password();
  testing::Service service(testing::ServiceOptions{binary, dir.path(), testing::BaseEnv(env)});
  if (!service.WaitReady()) Fail("qel did not start: " + service.Stderr());
  const int port = service.port();

  const std::string other = bucket + "/other.bin", pending = bucket + "/pending.bin";
  if (Ask(port, SaveRequest(other, Pattern(1024, 1))).first != 204)
    Fail("the save of other failed");
  if (Presign(port, other).first != 200) Fail("other was not stored");
  holder.Hold(true);
  if (Ask(port, SaveRequest(pending, Pattern(1024, 2))).first != 204)
    Fail("the save of pending failed");

  Figures figures;
  const std::string get = testing::Get("/get?path=" + other);
  auto run_gets = [&](std::chrono::seconds span, std::vector<double>& ms) {
    const auto until = Clock::now() + span;
    while (Clock::now() < until) {
      const auto start = Clock::now();
      auto [status, body] = testing::wire::RequestOnce(port, get, 60s);
      const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      ms.push_back(status == 200 ? took : 1e9);  // a failed GET counts as never
      std::this_thread::sleep_until(start + get_every);
    }
  };
  run_gets(1s, figures.idle_get_ms);
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      figures.max_threads = std::max(figures.max_threads, Threads(service.pid()));
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto sent_at = Clock::now();
  Presigns waiting(port, testing::Get("/presign?path=" + pending), presigns);
  run_gets(hold, figures.get_ms);
  figures.held_puts = holder.held();
  holder.Hold(false);
  figures.statuses = waiting.Read(sent_at + answer_within);
  sampling = false;
  sampler.join();
  return figures;
}

void Print(const char* name, const Figures& f) {
  std::string statuses;
  for (auto [status, count] : f.statuses)
    statuses +=
        (statuses.empty() ? "" : ", ") + std::to_string(status) + ": " + std::to_string(count);
  std::printf(
      "%-6s max threads %4d | presigns by status {%s} | GET of another object: %zu, p50 %.1f ms, "
      "p99 %.1f ms, max %.1f ms (before the presigns: p50 %.1f ms, p99 %.1f ms) | PUTs held %ld\n",
      name, f.max_threads, statuses.c_str(), f.get_ms.size(), Quantile(f.get_ms, 0.5),
      Quantile(f.get_ms, 0.99), Quantile(f.get_ms, 1.0), Quantile(f.idle_get_ms, 0.5),
      Quantile(f.idle_get_ms, 0.99), f.held_puts);
}

}  // namespace
}  // namespace qel::bench

int main() {
  using namespace qel;
  testing::S3Peer peer;
  if (!peer.ok()) bench::Fail("the S3 peer did not start");
  testing::RedisServer redis({.password = "bench-pending-presigns"});
  if (!redis.running()) bench::Fail("redis-server did not start: " + redis.Output());
  const int cores = bench::UsableCores();
  std::printf("pending presigns: %d presigns, cores %d (thread target <= %d), load %s\n",
              bench::EnvInt("PRESIGNS", 600), cores, 2 * cores + 32, bench::LoadAverage().c_str());
  bench::Print("this", bench::Run(QEL_BINARY, peer, redis));
  if (const char* base = std::getenv("BASE_BINARY"); base && *base)
    bench::Print("base", bench::Run(base, peer, redis));
  return 0;
}
