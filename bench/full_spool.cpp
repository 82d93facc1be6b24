// Threads while saves wait for spool room, for this build and, with BASE_QEL
// set to another build's binary, for that one in the same run.
//
// The S3 store's spool holds S3_SPOOL_MAX_BYTES (default here 8MiB) and S3
// refuses every connection (a gate in front of the S3 peer), so after the
// first saves the spool is full: SAVES clients at once (default 300) each
// save 256 KiB, and wait. For HOLD_SECONDS (default 5) the service's thread
// count is sampled and a presign of a path cached before the outage is timed
// every 10 ms; then S3 answers again, the spool drains and every save must
// end 204 with its object in S3, byte for byte. Prints the most threads seen
// against 2 x cores + 32, the presign's p99, and the saves' answers.
//   bench_full_spool

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "drill_client.h"
#include "measure.h"
#include "support/s3_peer.h"
#include "support/tcp_gate.h"

namespace qel::bench {
namespace {

using namespace std::chrono_literals;

void Run(const Build& build, testing::S3Peer& peer, const std::string& bucket) {
  const int saves = EnvInt("SAVES", 300);
  const int hold_seconds = EnvInt("HOLD_SECONDS", 5);
  testing::TcpGate gate(peer.port());
  if (!gate.ok()) Fail("the gate did not listen");
  testing::TempDir dir;
  auto env = peer.ClientEnv();
  env["PROFILE"] = "legacy,s3";
  env["HOME"] = dir.path();
  env["AWS_ENDPOINT_URL_S3"] = gate.url();
  env["S3_SPOOL_MAX_BYTES"] = std::getenv("SPOOL") ? std::getenv("SPOOL") : "8MiB";
  env["PENDING_WAIT_TIMEOUT"] = "120";
  testing::Service qel(testing::ServiceOptions{build.binary, dir.path(), testing::BaseEnv(env)});
  if (!qel.WaitReady(30s)) Fail(build.label + ": qel did not start: " + qel.Stderr());
  const int port = qel.port();

  const std::string prefix = "spool-" + build.label + "-";
  const std::string cached_bytes = testing::Pattern(1024, 5);
  if (!peer.PutObject(bucket, prefix + "cached", cached_bytes))
    Fail("could not put an object into the S3 peer");
  const std::string cached_path = bucket + "/" + prefix + "cached";
  if (Presign(port, cached_path).first != 200) Fail(build.label + ": the first presign failed");
  const int idle_threads = Threads(qel.pid());

  gate.Set(testing::TcpGate::Mode::kRefuse);
  std::vector<std::string> bodies(saves);
  for (int i = 0; i < saves; ++i) bodies[i] = testing::Pattern(256 * 1024, 100 + i);
  std::vector<int> statuses(saves, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < saves; ++i) {
    clients.emplace_back([&, i] {
      statuses[i] =
          Ask(port, SaveRequest(bucket + "/" + prefix + std::to_string(i), bodies[i])).first;
    });
  }
  int most = 0;
  std::vector<double> presigns;
  int presign_failures = 0;
  const auto hold_until = Clock::now() + std::chrono::seconds(hold_seconds);
  while (Clock::now() < hold_until) {
    most = std::max(most, Threads(qel.pid()));
    const auto start = Clock::now();
    auto [status, url] = Presign(port, cached_path);
    presigns.push_back(Millis(Clock::now() - start));
    if (status != 200) ++presign_failures;
    std::this_thread::sleep_for(10ms);  // a pace between probes
  }
  const int answered_while_held =
      static_cast<int>(std::count_if(statuses.begin(), statuses.end(), [](int s) { return s; }));
  gate.Set(testing::TcpGate::Mode::kOpen);
  const auto opened = Clock::now();
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      most = std::max(most, Threads(qel.pid()));
      std::this_thread::sleep_for(10ms);  // a pace between samples
    }
  });
  for (auto& client : clients) client.join();
  const double answered_s = Millis(Clock::now() - opened) / 1000;
  done = true;
  sampler.join();
  const int ok = static_cast<int>(std::count(statuses.begin(), statuses.end(), 204));
  int stored = 0;
  for (int i = 0; i < saves; ++i) {
    const auto until = Clock::now() + 120s;
    std::optional<std::string> object;
    while (!(object = peer.GetObject(bucket, prefix + std::to_string(i))) && Clock::now() < until)
      std::this_thread::sleep_for(50ms);  // a poll for the upload
    if (object == bodies[i]) ++stored;
  }
  const int cores = UsableCores();
  std::printf(
      "%-6s %d saves into a full spool: most threads %d (idle %d; bound 2 x %d + 32 = %d), cached "
      "presign p99 %.1f ms / max %.1f ms (%d failed), %d answered while S3 was down, then %d of "
      "%d answered 204 within %.1f s of S3 answering, %d stored exactly\n",
      build.label.c_str(), saves, most, idle_threads, cores, 2 * cores + 32,
      Quantile(presigns, 0.99), Quantile(presigns, 1.0), presign_failures, answered_while_held, ok,
      saves, answered_s, stored);
  qel.Stop(SIGTERM, 60s);
}

}  // namespace
}  // namespace qel::bench

int main() {
  using namespace qel;
  testing::S3Peer peer;
  if (!peer.ok()) bench::Fail("the S3 peer did not start");
  const std::string bucket = "spool";
  if (!peer.CreateBucket(bucket)) bench::Fail("could not create the bucket");
  const std::vector<bench::Build> builds = bench::BuildsToCompare();
  std::printf("cores %d, load %s\n", bench::UsableCores(), bench::LoadAverage().c_str());
  for (const auto& build : builds) bench::Run(build, peer, bucket);
  return 0;
}
