// Two instances, A and B, sharing one redis-server and one S3 peer (s3rver
// behind the signature-checking front), each with its own spool; A's S3
// traffic passes a forwarder that holds each request back for a random
// delay (DELAY_MIN_MS-DELAY_MAX_MS, default 50-800, from a fixed seed), then
// a gate that can refuse connections.
//   1. ROUNDS rounds (default 20) of: save P=v1 on A (204), then P=v2 on B
//      (204), P new each round; once both instances' presigns of P have
//      answered (each waits for its own pending save), S3 must hold v2's
//      bytes with an x-amz-meta-qel-version above every version an earlier
//      round left. Counted as "the newest won" right after the round and
//      again after the last round, once every upload has ended.
//   1b. REORDER_ROUNDS more (default 10) with A's S3 refused from before
//      v1's save until B has stored v2, so that A's upload comes last: S3
//      must keep v2 and its version, and A's presign serve v2.
//   2. Recovery: the gate refuses A's S3 traffic for OUTAGE_SECONDS
//      (default 60), BACKLOG saves (default 5) are spooled on A meanwhile;
//      then the gate opens and S3 (read straight from s3rver every 5 ms)
//      is watched for the backlog: the time from S3 answering again to the
//      first and the last backlog object being stored.
// Both presigned URLs of each round must serve v2 as well.
// Targets: 20 of 20; the first backlog object within 1 s. With LOG_DIR set,
// both instances' logs are left there (a.log, b.log).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "drill_client.h"
#include "support/redis_server.h"
#include "support/s3_peer.h"
#include "support/tcp_gate.h"

namespace qel::bench {
namespace {

using namespace std::chrono_literals;

// A loopback TCP forwarder that holds each request back: when bytes from a
// client follow a pause of more than 2 ms (a new request, not the rest of a
// body), they wait a random delay before going upstream. Answers pass at
// once. A client whose upstream connection fails is closed unanswered.
class DelayingForwarder {
 public:
  DelayingForwarder(int upstream_port, int min_ms, int max_ms, unsigned seed)
      : upstream_port_(upstream_port), min_ms_(min_ms), max_ms_(max_ms), rng_(seed) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0 ||
        ::listen(listen_fd_, 64) != 0)
      Fail("the delaying forwarder could not listen");
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~DelayingForwarder() {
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
  void SetDelays(int min_ms, int max_ms) {
    std::lock_guard lock(mutex_);
    min_ms_ = min_ms;
    max_ms_ = max_ms;
  }
  long delayed_requests() const { return delayed_.load(); }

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
      std::lock_guard lock(mutex_);
      Link& link = links_.emplace_back();
      link.client = client;
      link.upstream = upstream;
      link.to_upstream = std::thread([this, &link] { Pump(link.client, link.upstream, true); });
      link.to_client = std::thread([this, &link] { Pump(link.upstream, link.client, false); });
    }
  }

  std::chrono::milliseconds NextDelay() {
    std::lock_guard lock(mutex_);
    if (max_ms_ <= 0) return 0ms;
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(min_ms_, max_ms_)(rng_));
  }

  void Pump(int from, int to, bool requests) {
    char buffer[65536];
    auto last = Clock::now() - 1s;
    for (;;) {
      const ssize_t n = ::read(from, buffer, sizeof buffer);
      if (n <= 0) break;
      if (requests && Clock::now() - last > 2ms) {
        const auto delay = NextDelay();
        if (delay > 0ms) {
          ++delayed_;
          std::this_thread::sleep_for(delay);
        }
      }
      ssize_t sent = 0;
      while (sent < n) {
        const ssize_t w = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += w;
      }
      if (sent < n) break;
      last = Clock::now();
    }
    ::shutdown(to, SHUT_WR);
  }

  const int upstream_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<long> delayed_{0};
  std::mutex mutex_;
  int min_ms_, max_ms_;
  std::mt19937 rng_;
  std::list<Link> links_;
  std::thread acceptor_;
};

struct Instance {
  testing::TempDir dir;
  std::unique_ptr<testing::Service> service;
  int admin_port = 0;
  int port() const { return service->port(); }
};

void Start(Instance& instance, testing::S3Peer& peer, testing::RedisServer& redis,
           const std::string& endpoint) {
  std::map<std::string, std::string> env = peer.ClientEnv();
  env["PROFILE"] = "legacy,s3,redis";
  env["HOME"] = instance.dir.path();
  env["AWS_ENDPOINT_URL_S3"] = endpoint;
  env["REDIS_URL"] = redis.address();
  env["REDIS_PASSWORD"] = redis.password();
  instance.admin_port = testing::FreeLoopbackPort();
  env["ADMIN_ADDR"] = "127.0.0.1:" + std::to_string(instance.admin_port);
  instance.service = std::make_unique<testing::Service>(
      testing::ServiceOptions{"", instance.dir.path(), testing::BaseEnv(env)});
  if (!instance.service->WaitReady()) Fail("qel did not start: " + instance.service->Stderr());
}

// The value of metric `name` on the instance's admin port, or -1.
double Metric(const Instance& instance, const std::string& name) {
  auto [status, body] = Ask(instance.admin_port, testing::Get("/metrics"));
  if (status != 200) return -1;
  for (size_t at = 0; (at = body.find(name, at)) != std::string::npos; at += name.size()) {
    if ((at == 0 || body[at - 1] == '\n') && body[at + name.size()] == ' ')
      return std::atof(body.c_str() + at + name.size() + 1);
  }
  return -1;
}

int Main() {
  const int rounds = EnvInt("ROUNDS", 20);
  const int delay_min = EnvInt("DELAY_MIN_MS", 50), delay_max = EnvInt("DELAY_MAX_MS", 800);
  const int outage_seconds = EnvInt("OUTAGE_SECONDS", 60);
  const int backlog = EnvInt("BACKLOG", 5);
  const int reorder_rounds = EnvInt("REORDER_ROUNDS", 10);
  const std::string load_before = LoadAverage();

  testing::S3Peer peer;
  if (!peer.ok()) Fail("the S3 peer did not start (scripts/install-deps.sh --bench)");
  testing::RedisServer redis{testing::RedisServerOptions{false, "bench-secret", 0}};
  if (!redis.Start()) Fail("redis-server did not start: " + redis.Output());
  if (!peer.CreateBucket("shared")) Fail("could not create the bucket");
  testing::TcpGate gate(peer.port());
  if (!gate.ok()) Fail("the gate could not listen");
  DelayingForwarder slow(gate.port(), delay_min, delay_max, 22);
  Instance a, b;
  Start(a, peer, redis, slow.url());
  Start(b, peer, redis, peer.endpoint());

  // --- 1: the reorder, ROUNDS times ---------------------------------------
  std::mt19937 rng(22);
  std::uniform_int_distribution<size_t> size_of(1, 64 * 1024);
  std::vector<std::string> keys, newest;
  std::vector<std::string> wrong;
  int won = 0;
  long highest_version = -1;
  const auto rounds_start = Clock::now();
  for (int round = 0; round < rounds; ++round) {
    const std::string key = "race/" + std::to_string(round) + ".bin";
    const std::string path = "shared/" + key;
    const std::string v1 =
        "v1 of round " + std::to_string(round) + "\n" + Pattern(size_of(rng), 2 * round + 1);
    const std::string v2 =
        "v2 of round " + std::to_string(round) + "\n" + Pattern(size_of(rng), 2 * round + 2);
    if (int s = Ask(a.port(), SaveRequest(path, v1)).first; s != 204)
      Fail("save of v1 on A answered " + std::to_string(s) + "\n" + a.service->Stderr());
    if (int s = Ask(b.port(), SaveRequest(path, v2)).first; s != 204)
      Fail("save of v2 on B answered " + std::to_string(s) + "\n" + b.service->Stderr());
    int stale_fetches = 0;
    for (Instance* instance : {&b, &a}) {
      auto [status, url] = Presign(instance->port(), path);
      if (status != 200) Fail("presign of " + path + " answered " + std::to_string(status));
      auto fetched = peer.Fetch(url);
      if (fetched.first != 200)
        Fail("the presigned URL of " + path + " answered " + std::to_string(fetched.first));
      if (fetched.second != v2) ++stale_fetches;
    }
    const auto bytes = peer.GetObject("shared", key);
    const auto version = peer.GetMetadata("shared", key, "qel-version");
    const long number = version ? std::atol(version->c_str()) : -1;
    const bool ok = bytes == v2 && version && number > highest_version && stale_fetches == 0;
    if (ok) {
      ++won;
      highest_version = number;
    } else {
      wrong.push_back(key + ": S3 holds " +
                      (bytes == v2   ? "v2"
                       : bytes == v1 ? "v1"
                       : bytes       ? "other bytes"
                                     : "nothing") +
                      ", version " + (version ? *version : "none") + " (highest before " +
                      std::to_string(highest_version) + "), " + std::to_string(stale_fetches) +
                      " presigned URL(s) served older bytes");
    }
    keys.push_back(key);
    newest.push_back(v2);
  }
  const double rounds_seconds = SecondsBetween(rounds_start, Clock::now());
  // Every upload has ended once a presign on each instance answers for every path.
  for (Instance* instance : {&a, &b})
    for (const std::string& key : keys) Presign(instance->port(), "shared/" + key);
  int won_at_end = 0;
  for (size_t i = 0; i < keys.size(); ++i)
    if (peer.GetObject("shared", keys[i]) == newest[i]) ++won_at_end;
  const double superseded_a = Metric(a, "qel_s3_uploads_superseded_total");
  const double superseded_b = Metric(b, "qel_s3_uploads_superseded_total");
  const long delayed = slow.delayed_requests();

  // --- 1b: B stores first -------------------------------------------------
  // With the delays alone A's upload may always go first. Here A's S3 is
  // refused until B's newer save is in S3, so A's older upload comes after
  // it and must be dropped.
  int reorder_won = 0;
  std::vector<std::string> reorder_wrong;
  for (int round = 0; round < reorder_rounds; ++round) {
    const std::string key = "reorder/" + std::to_string(round) + ".bin";
    const std::string path = "shared/" + key;
    const std::string v1 = "v1 of reorder " + std::to_string(round);
    const std::string v2 = "v2 of reorder " + std::to_string(round);
    gate.Set(testing::TcpGate::Mode::kRefuse);
    if (int s = Ask(a.port(), SaveRequest(path, v1)).first; s != 204)
      Fail("save of v1 on A answered " + std::to_string(s));
    if (int s = Ask(b.port(), SaveRequest(path, v2)).first; s != 204)
      Fail("save of v2 on B answered " + std::to_string(s));
    const auto by = Clock::now() + 30s;
    while (peer.GetObject("shared", key) != v2 && Clock::now() < by)
      std::this_thread::sleep_for(10ms);
    const auto stored_version = peer.GetMetadata("shared", key, "qel-version");
    if (!gate.Set(testing::TcpGate::Mode::kOpen)) Fail("the gate could not listen again");
    auto [status, url] = Presign(a.port(), path);  // waits for A's own save
    if (status != 200) Fail("presign of " + path + " on A answered " + std::to_string(status));
    const auto fetched = peer.Fetch(url);
    const auto bytes = peer.GetObject("shared", key);
    const auto version = peer.GetMetadata("shared", key, "qel-version");
    if (fetched.second == v2 && bytes == v2 && version && version == stored_version) {
      ++reorder_won;
    } else {
      reorder_wrong.push_back(key + ": S3 holds " +
                              (bytes == v2   ? "v2"
                               : bytes == v1 ? "v1"
                               : bytes       ? "other bytes"
                                             : "nothing") +
                              ", version " + version.value_or("none") + " (v2 was stored as " +
                              stored_version.value_or("none") + "), A's URL served " +
                              (fetched.second == v2 ? "v2" : "something else"));
    }
  }
  const double reorder_superseded_a =
      Metric(a, "qel_s3_uploads_superseded_total") - std::max(0.0, superseded_a);

  // --- 2: recovery after an outage ----------------------------------------
  slow.SetDelays(0, 0);
  std::fprintf(stderr, "bench_instances_race: %d rounds done; a %d s outage of A's S3...\n", rounds,
               outage_seconds);
  gate.Set(testing::TcpGate::Mode::kRefuse);
  std::vector<std::string> backlog_keys;
  for (int i = 0; i < backlog; ++i) {
    backlog_keys.push_back("backlog/" + std::to_string(i) + ".bin");
    if (int s = Ask(a.port(),
                    SaveRequest("shared/" + backlog_keys.back(), "backlog " + std::to_string(i)))
                    .first;
        s != 204)
      Fail("a save during the outage answered " + std::to_string(s));
  }
  std::this_thread::sleep_for(std::chrono::seconds(outage_seconds));
  if (!gate.Set(testing::TcpGate::Mode::kOpen)) Fail("the gate could not listen again");
  const auto reopened = Clock::now();
  std::optional<double> first, last;
  std::vector<bool> seen(backlog_keys.size(), false);
  size_t stored = 0;
  while (stored < backlog_keys.size() && Clock::now() < reopened + 120s) {
    for (size_t i = 0; i < backlog_keys.size(); ++i) {
      if (seen[i] || !peer.GetObject("shared", backlog_keys[i])) continue;
      seen[i] = true;
      ++stored;
      const double at = SecondsBetween(reopened, Clock::now());
      if (!first) first = at;
      last = at;
    }
    std::this_thread::sleep_for(5ms);
  }
  const std::string load_after = LoadAverage();
  for (size_t i = 0; i < backlog_keys.size(); ++i)
    if (peer.GetObject("shared", backlog_keys[i]) != "backlog " + std::to_string(i))
      Fail("backlog " + backlog_keys[i] + " is not in S3 2 minutes after the outage\n" +
           a.service->Stderr());
  if (const char* logs = std::getenv("LOG_DIR"); logs && *logs) {
    std::ofstream(std::string(logs) + "/a.log") << a.service->Stderr();
    std::ofstream(std::string(logs) + "/b.log") << b.service->Stderr();
  }

  std::printf(
      "Two instances sharing redis-server and S3 (s3rver behind the signature-checking "
      "front) on loopback, %d cores\n",
      UsableCores());
  std::printf("load average (1, 5, 15 min): %s before, %s after\n", load_before.c_str(),
              load_after.c_str());
  std::printf(
      "%d rounds of save P=v1 on A (204), then P=v2 on B (204); A's S3 requests each held "
      "%d-%d ms (%ld held), %.1f s in all\n",
      rounds, delay_min, delay_max, delayed, rounds_seconds);
  std::printf("  %-58s %3d of %d  (target %d of %d: %s)\n",
              "newest won (v2's bytes, a version above earlier rounds')", won, rounds, rounds,
              rounds, won == rounds ? "ok" : "MISSED");
  std::printf("  %-58s %3d of %d\n", "v2's bytes still there after every upload ended", won_at_end,
              rounds);
  std::printf("  %-58s %3.0f on A, %.0f on B\n", "uploads dropped as superseded", superseded_a,
              superseded_b);
  for (const std::string& line : wrong) std::printf("    %s\n", line.c_str());
  std::printf("%d rounds of the same with A's S3 refused until B's save was in S3:\n",
              reorder_rounds);
  std::printf("  %-58s %3d of %d  (target %d of %d: %s)\n",
              "newest won (v2's bytes and version kept, A's URL serves v2)", reorder_won,
              reorder_rounds, reorder_rounds, reorder_rounds,
              reorder_won == reorder_rounds ? "ok" : "MISSED");
  std::printf("  %-58s %3.0f\n", "A's uploads dropped as superseded", reorder_superseded_a);
  for (const std::string& line : reorder_wrong) std::printf("    %s\n", line.c_str());
  std::printf("Recovery: A's S3 refused for %d s with %d saves spooled, then answering again:\n",
              outage_seconds, backlog);
  std::printf("  %-58s %6.2f s  (target < 1 s: %s)\n", "to the first backlog object in S3",
              first.value_or(-1), first && *first < 1 ? "ok" : "MISSED");
  std::printf("  %-58s %6.2f s\n", "to the last backlog object in S3", last.value_or(-1));
  std::printf("Every answer checked: saves 204, presigns 200 with URLs the front served.\n");
  return 0;
}

}  // namespace
}  // namespace qel::bench

int main() {
  return qel::bench::Main();
}
