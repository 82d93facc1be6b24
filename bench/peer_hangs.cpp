// How the service answers while a peer hangs, for this build and, with
// BASE_QEL set to another build's binary, for that one in the same run:
//
// 1. Redis accepts and never answers (a listener of ours that reads and
//    writes nothing) under PROFILE=legacy,s3,redis: the time of the first
//    presign, the median and slowest of the next LATER (default 25); then a
//    real redis-server takes the port and the time until a presign's URL is
//    in Redis again (DBSIZE > 0). Targets: first <= 1.2 s, later <= 50 ms,
//    normal within 2 s.
// 2. The instance metadata service takes METADATA_DELAY_MS (default 5000)
//    for every credentials answer after the first, and hands out
//    credentials that are due for refresh two seconds after they were
//    fetched, so a refresh is under way nearly all the time: for PROBE_SECONDS (default 12), 2 x
//    HTTP_THREADS keep-alive clients (reaching every loop) each ask in turn for a cached presign,
//    a fresh presign (signed with the credentials held) and a GET of a
//    1 KiB object. Prints each kind's p99 and slowest. Target: < 50 ms.
//
// Every answer is checked: presigned URLs are fetched from the S3 peer and
// compared, GETs compared byte for byte.
//   bench_peer_hangs

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drill_client.h"
#include "measure.h"
#include "support/redis_server.h"
#include "support/s3_peer.h"
#include "support/stub_http_server.h"

namespace qel::bench {
namespace {

using namespace std::chrono_literals;

// Accepts on 127.0.0.1:port and reads whatever comes, never answering.
class SilentListener {
 public:
  explicit SilentListener(int port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0)
      Fail("the silent listener could not listen on " + std::to_string(port));
    thread_ = std::thread([this] { Run(); });
  }
  ~SilentListener() {
    stopping_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }

 private:
  void Run() {
    char sink[4096];
    while (!stopping_) {
      std::vector<pollfd> polls{{listen_fd_, POLLIN, 0}};
      for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
      if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
      if (polls[0].revents & POLLIN) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) fds_.push_back(fd);
      }
      for (size_t i = 1; i < polls.size(); ++i)
        if (polls[i].revents & (POLLIN | POLLHUP)) (void)!::read(polls[i].fd, sink, sizeof sink);
    }
  }

  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::vector<int> fds_;
  std::thread thread_;
};

// The number of keys in the Redis at `port`, or -1 when it does not answer.
long DbSize(int port) {
  int fd = testing::wire::ConnectLoopback(port);
  if (fd < 0) return -1;
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  long size = -1;
  char reply[64] = {};
  if (testing::wire::WriteAll(fd, "*1\r\n$6\r\nDBSIZE\r\n") &&
      ::read(fd, reply, sizeof reply - 1) > 1 && reply[0] == ':')
    size = std::atol(reply + 1);
  ::close(fd);
  return size;
}

std::unique_ptr<testing::Service> StartQel(const Build& build, const testing::TempDir& dir,
                                           std::map<std::string, std::string> env) {
  env["HOME"] = dir.path();
  env["HTTP_THREADS"] = "4";
  auto service = std::make_unique<testing::Service>(
      testing::ServiceOptions{build.binary, dir.path(), testing::BaseEnv(env)});
  if (!service->WaitReady(30s)) Fail(build.label + ": qel did not start: " + service->Stderr());
  return service;
}

// A presign of `key` whose URL serves `bytes`; its time in ms, -1 on a wrong answer.
double TimedPresign(testing::S3Peer& peer, int port, const std::string& bucket,
                    const std::string& key, const std::string& bytes) {
  const auto start = Clock::now();
  auto [status, url] = Presign(port, bucket + "/" + key);
  const double ms = Millis(Clock::now() - start);
  if (status != 200 || peer.Fetch(url) != std::make_pair(200, bytes)) return -1;
  return ms;
}

void RedisHangs(const Build& build, testing::S3Peer& peer, const std::string& bucket) {
  const int later = EnvInt("LATER", 25);
  const std::string bytes = testing::Pattern(1024, 7);
  for (int i = 0; i <= later; ++i)
    if (!peer.PutObject(bucket, "hang-" + build.label + "-" + std::to_string(i), bytes))
      Fail("could not put an object into the S3 peer");
  const int redis_port = testing::FreeLoopbackPort();
  auto silent = std::make_unique<SilentListener>(redis_port);
  testing::TempDir dir;
  auto env = peer.ClientEnv();
  env["PROFILE"] = "legacy,s3,redis";
  env["REDIS_URL"] = "127.0.0.1:" + std::to_string(redis_port);
  auto qel = StartQel(build, dir, env);

  const std::string prefix = "hang-" + build.label + "-";
  const double first = TimedPresign(peer, qel->port(), bucket, prefix + "0", bytes);
  if (first < 0) Fail(build.label + ": a presign with Redis silent was wrong");
  std::vector<double> times;
  for (int i = 1; i <= later; ++i) {
    const double ms = TimedPresign(peer, qel->port(), bucket, prefix + std::to_string(i), bytes);
    if (ms < 0) Fail(build.label + ": a later presign with Redis silent was wrong");
    times.push_back(ms);
  }
  silent.reset();
  testing::RedisServer redis(testing::RedisServerOptions{false, "", redis_port});
  if (!redis.Start()) Fail("redis-server did not start: " + redis.Output());
  const auto answering = Clock::now();
  double normal_ms = -1;
  for (int i = 0; Clock::now() - answering < 15s; ++i) {
    const std::string key = prefix + "back-" + std::to_string(i);
    if (!peer.PutObject(bucket, key, bytes)) Fail("could not put an object into the S3 peer");
    if (TimedPresign(peer, qel->port(), bucket, key, bytes) < 0)
      Fail(build.label + ": a presign after Redis came back was wrong");
    if (DbSize(redis_port) > 0) {
      normal_ms = Millis(Clock::now() - answering);
      break;
    }
    std::this_thread::sleep_for(20ms);  // a pace, not an ordering
  }
  std::printf(
      "%-6s redis silent: first presign %.0f ms, later median %.1f ms, slowest %.1f ms; "
      "Redis used again %s ms after it answers\n",
      build.label.c_str(), first, Quantile(times, 0.5), Quantile(times, 1.0),
      normal_ms < 0 ? "never (15 s)" : std::to_string(static_cast<long>(normal_ms)).c_str());
  qel->Stop(SIGTERM);
}

std::string IsoTime(std::time_t t) {
  char text[32];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

void MetadataSlow(const Build& build, testing::S3Peer& peer, const std::string& bucket) {
  const int delay_ms = EnvInt("METADATA_DELAY_MS", 5000);
  const int probe_seconds = EnvInt("PROBE_SECONDS", 12);
  std::atomic<int> credential_answers{0};
  testing::StubHttpServer metadata([&](const testing::StubRequest& r) {
    if (r.method == "PUT" && r.target == "/latest/api/token")
      return testing::StubResponse{200, {}, "imds-token"};
    if (r.target == "/latest/meta-data/iam/security-credentials/")
      return testing::StubResponse{200, {}, "qel-role"};
    if (r.target == "/latest/meta-data/iam/security-credentials/qel-role") {
      // The first answer comes at once; then the service turns slow (longer
      // than a client waits for it), so every refresh fails while the
      // credentials held stay valid.
      if (credential_answers++ > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      // Due for refresh (5 minutes ahead of expiry) two seconds from now.
      const std::string expires = IsoTime(std::time(nullptr) + 302);
      return testing::StubResponse{200,
                                   {},
                                   std::string(R"({"Code":"Success","AccessKeyId":")") +
                                       testing::S3Peer::kAccessKey + R"(","SecretAccessKey":")" +
                                       testing::S3Peer::kSecretKey + R"(","Expiration":")" +
                                       expires + "\"}"};
    }
    return testing::StubResponse{404, {}, ""};
  });
  testing::TempDir dir;
  auto env = peer.ClientEnv();
  env["PROFILE"] = "legacy,s3";
  env["AWS_ACCESS_KEY_ID"] = "";
  env["AWS_SECRET_ACCESS_KEY"] = "";
  env["AWS_EC2_METADATA_DISABLED"] = "false";
  env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = metadata.url();
  auto qel = StartQel(build, dir, env);

  const std::string bytes = testing::Pattern(1024, 11);
  const std::string prefix = "meta-" + build.label + "-";
  constexpr int kObjects = 64;
  for (int i = 0; i < kObjects; ++i)
    if (!peer.PutObject(bucket, prefix + std::to_string(i), bytes))
      Fail("could not put an object into the S3 peer");
  // Wait for the first credentials (a presign then signs), and cache the first half.
  const auto started = Clock::now();
  while (TimedPresign(peer, qel->port(), bucket, prefix + "0", bytes) < 0) {
    if (Clock::now() - started > 60s) {
      auto [status, body] =
          Ask(qel->port(), testing::Get("/presign?path=" + bucket + "/" + prefix + "0"));
      for (auto& r : peer.Requests())
        std::fprintf(stderr, "%s %s %d %s sig=%d\n", r.method.c_str(), r.path.c_str(), r.status,
                     r.error_code.c_str(), r.signature_ok);
      Fail(build.label + ": no credentials within 60 s: " + std::to_string(status) + " " + body +
           "\n" + qel->Stderr() + "\n" + qel->Stdout().substr(0, 2000));
    }
    std::this_thread::sleep_for(100ms);  // a pace while the first fetch runs
  }
  for (int i = 0; i < kObjects / 2; ++i)
    if (TimedPresign(peer, qel->port(), bucket, prefix + std::to_string(i), bytes) < 0)
      Fail(build.label + ": a presign was wrong");

  struct Samples {
    std::vector<double> cached, fresh, get;
  };
  const int clients = 8;
  std::vector<Samples> samples(clients);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  const auto until = Clock::now() + std::chrono::seconds(probe_seconds);
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      testing::Connection connection;
      auto ask = [&](const std::string& target) -> std::pair<double, std::string> {
        const auto start = Clock::now();
        if (!connection.Send("GET " + target + " HTTP/1.1\r\nHost: qel\r\n\r\n")) return {-1, ""};
        auto answer = connection.Read();
        const double ms = Millis(Clock::now() - start);
        if (!answer || answer->status != 200) return {-1, ""};
        return {ms, answer->body};
      };
      for (int round = 0; Clock::now() < until; ++round) {
        const int cached = (c * 7 + round) % (kObjects / 2);
        const int fresh = kObjects / 2 + (c * 5 + round) % (kObjects / 2);
        auto [cached_ms, cached_body] =
            ask("/presign?path=" + bucket + "/" + prefix + std::to_string(cached));
        auto [get_ms, get_body] = ask("/get?path=" + bucket + "/" + prefix + std::to_string(fresh));
        if (cached_ms < 0 || get_ms < 0 || get_body != bytes || cached_body.empty()) {
          ++wrong;
          return;
        }
        samples[c].cached.push_back(cached_ms);
        samples[c].get.push_back(get_ms);
        // A URL signed now: a fresh path each round, so nothing is cached yet.
        const std::string key = prefix + "fresh-" + std::to_string(c) + "-" + std::to_string(round);
        if (!peer.PutObject(bucket, key, bytes)) {
          ++wrong;
          return;
        }
        auto [fresh_ms, fresh_body] = ask("/presign?path=" + bucket + "/" + key);
        if (fresh_ms < 0 || fresh_body.size() < 3) {
          ++wrong;
          return;
        }
        samples[c].fresh.push_back(fresh_ms);
        boost::system::error_code ec;
        auto url = boost::json::parse(fresh_body, ec);
        if (ec || !url.is_string() ||
            peer.Fetch(std::string(url.as_string())) != std::make_pair(200, bytes)) {
          ++wrong;
          return;
        }
        std::this_thread::sleep_for(20ms);  // a pace, not an ordering
      }
    });
  }
  for (auto& thread : threads) thread.join();
  if (wrong > 0) Fail(build.label + ": " + std::to_string(wrong.load()) + " wrong answers");
  Samples all;
  for (auto& s : samples) {
    all.cached.insert(all.cached.end(), s.cached.begin(), s.cached.end());
    all.fresh.insert(all.fresh.end(), s.fresh.begin(), s.fresh.end());
    all.get.insert(all.get.end(), s.get.begin(), s.get.end());
  }
  std::printf(
      "%-6s metadata %d ms: cached presign p99 %.1f / max %.1f ms, fresh presign p99 %.1f / max "
      "%.1f ms, GET 1 KiB p99 %.1f / max %.1f ms (%zu rounds, %d credential requests)\n",
      build.label.c_str(), delay_ms, Quantile(all.cached, 0.99), Quantile(all.cached, 1.0),
      Quantile(all.fresh, 0.99), Quantile(all.fresh, 1.0), Quantile(all.get, 0.99),
      Quantile(all.get, 1.0), all.cached.size(), credential_answers.load());
  qel->Stop(SIGTERM);
}

}  // namespace
}  // namespace qel::bench

int main() {
  using namespace qel;
  testing::S3Peer peer;
  if (!peer.ok()) bench::Fail("the S3 peer did not start");
  const std::string bucket = "hangs";
  if (!peer.CreateBucket(bucket)) bench::Fail("could not create the bucket");
  const std::vector<bench::Build> builds = bench::BuildsToCompare();
  std::printf("cores %d, load %s\n", bench::UsableCores(), bench::LoadAverage().c_str());
  for (const auto& build : builds) bench::RedisHangs(build, peer, bucket);
  for (const auto& build : builds) bench::MetadataSlow(build, peer, bucket);
  return 0;
}
