// Upload throughput of the S3 store against Ceph's RADOS Gateway (one
// memstore OSD, pool size 1, brought up on loopback by the test harness):
// SAVES saves (default 500) of 100 KiB-2 MiB, sizes and bytes from a fixed
// seed, from CLIENTS clients (default 16), end to end: from the first POST
// /save to every object in radosgw and read back (each client, once its
// saves are answered, presigns each of its paths, which waits for that
// save's upload, fetches the URL from radosgw with libcurl and compares the
// bytes). The peer, in the same run against the same radosgw: boto3
// put_object of the same objects from CLIENTS threads (bench/rgw_put.py,
// Debian's python3-boto3; PEER_PYTHON names another interpreter), its
// read-back timed apart. Qel runs twice: with S3_UPLOAD_CONCURRENCY unset
// (16 uploads at once) and with 1 (one upload lane). Target: qel (default)
// / boto3 put_object >= 0.9. The CPU time each contestant used is shown
// beside its figure (boto3's own process; qel's, not radosgw's).
//
// Every answer is checked: 204 for each save, 200 and a radosgw URL for each
// presign, the exact bytes behind each URL, boto3's ETags and read-back.
// Figures are medians of RUNS runs (default 1), after an untimed boto3 pass
// that warms the fresh cluster up; each pass's objects are deleted before
// the next. MB here is 10^6 bytes.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drill_client.h"
#include "support/process.h"
#include "support/rados_gateway.h"

namespace qel::bench {
namespace {

using namespace std::chrono_literals;
using testing::RadosGateway;

constexpr const char* kBucket = "bench";
constexpr unsigned kSeed = 21;

std::map<std::string, std::string> PeerEnv(const RadosGateway& gateway, const std::string& home) {
  return {{"PATH", "/usr/bin:/bin"},
          {"HOME", home},
          {"PYTHONDONTWRITEBYTECODE", "1"},
          {"QEL_RGW_ENDPOINT", gateway.endpoint()},
          {"QEL_RGW_ACCESS_KEY", RadosGateway::kAccessKey},
          {"QEL_RGW_SECRET_KEY", RadosGateway::kSecretKey},
          {"QEL_RGW_REGION", RadosGateway::kRegion}};
}

// Runs bench/rgw_put.py with `args` to its end; its standard output, or
// fails the bench.
std::string RunPeer(const RadosGateway& gateway, const std::string& home,
                    std::vector<std::string> args) {
  const char* python = std::getenv("PEER_PYTHON");
  std::vector<std::string> argv = {python && *python ? python : "/usr/bin/python3",
                                   std::string(QEL_SOURCE_DIR) + "/bench/rgw_put.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::ChildProcess peer(std::move(argv), PeerEnv(gateway, home), home);
  const auto deadline = Clock::now() + 600s;
  while (peer.Running() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const int status = peer.Stop(SIGKILL, 5s);
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Fail("rgw_put.py " + args[0] + " failed: " + peer.Stderr());
  return peer.Stdout();
}

struct QelRun {
  double seconds = 0;     // first save to the last object read back
  double acked = 0;       // first save to the last 204
  double all_stored = 0;  // first save to the last presign answered
  double cpu = 0;         // qel's CPU time (user and system) meanwhile
};

// The CPU time process `pid` has used so far, user and system, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i)
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One service (its own working folder and spool) storing every object under
// `prefix`, with `lanes` for S3_UPLOAD_CONCURRENCY ("" leaves it unset).
QelRun RunQel(const RadosGateway& gateway, const std::vector<std::string>& objects,
              const std::string& prefix, const std::string& lanes, int clients) {
  testing::TempDir home;
  std::map<std::string, std::string> env = gateway.ClientEnv();
  env["PROFILE"] = "legacy,s3";
  env["HOME"] = home.path();
  if (!lanes.empty()) env["S3_UPLOAD_CONCURRENCY"] = lanes;
  testing::Service service({"", home.path(), testing::BaseEnv(env)});
  if (!service.WaitReady()) Fail("qel did not start: " + service.Stderr());
  const int port = service.port();

  std::vector<std::string> paths, requests;
  for (size_t i = 0; i < objects.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%03zu.bin", i);
    paths.push_back(std::string(kBucket) + "/" + prefix + "/" + name);
    requests.push_back(SaveRequest(paths.back(), objects[i]));
  }

  std::mutex mutex;
  std::string failure;
  auto fail = [&](std::string what) {
    std::lock_guard lock(mutex);
    if (failure.empty()) failure = std::move(what);
  };
  std::vector<Clock::time_point> acked(clients), stored(clients);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point start;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (size_t i = c; i < objects.size(); i += clients) {
        auto [status, body] = Ask(port, requests[i]);
        if (status != 204)
          return fail("save of " + paths[i] + " answered " + std::to_string(status) + " " + body);
      }
      acked[c] = Clock::now();
      for (size_t i = c; i < objects.size(); i += clients) {
        const auto asked = Clock::now();
        auto [status, url] = Presign(port, paths[i]);
        if (status != 200 || url.rfind(gateway.endpoint() + "/", 0) != 0) {
          // Say when, and whether the save reached radosgw later on.
          const auto answered = Clock::now();
          auto [again, again_url] = Presign(port, paths[i]);
          return fail("presign of " + paths[i] + " answered " + std::to_string(status) + " " + url +
                      " " + std::to_string(SecondsBetween(start, asked)) +
                      " s after the first save, having waited " +
                      std::to_string(SecondsBetween(asked, answered)) +
                      " s; asked again, it answered " + std::to_string(again) + " after " +
                      std::to_string(SecondsBetween(answered, Clock::now())) + " s more");
        }
        stored[c] = Clock::now();
        Fetched got = CurlGet(url);
        if (got.status != 200 || got.body != objects[i])
          return fail(paths[i] + ": radosgw answered " + std::to_string(got.status) + " with " +
                      std::to_string(got.body.size()) + " bytes, not the " +
                      std::to_string(objects[i].size()) + " saved " + got.error);
      }
    });
  }
  while (ready.load() < clients) std::this_thread::yield();
  const double cpu_before = CpuSeconds(service.pid());
  start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const auto end = Clock::now();
  const double cpu_used = CpuSeconds(service.pid()) - cpu_before;
  if (!failure.empty()) Fail(failure + "\n" + service.Stderr());
  if (service.Stop(SIGTERM) < 0) Fail("qel did not stop: " + service.Stderr());
  QelRun run;
  run.seconds = SecondsBetween(start, end);
  run.acked = SecondsBetween(start, *std::max_element(acked.begin(), acked.end()));
  run.all_stored = SecondsBetween(start, *std::max_element(stored.begin(), stored.end()));
  run.cpu = cpu_used;
  return run;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int Main() {
  const int saves = EnvInt("SAVES", 500);
  const int clients = EnvInt("CLIENTS", 16);
  const int runs = EnvInt("RUNS", 1);
  if (const std::string missing = RadosGateway::MissingPrograms(); !missing.empty())
    Fail("bench_rgw_uploads: " + missing +
         " not installed (scripts/install-deps.sh --bench installs them)");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string load_before = LoadAverage();

  std::fprintf(stderr, "bench_rgw_uploads: bringing radosgw up...\n");
  RadosGateway gateway;
  if (!gateway.ok()) Fail("radosgw did not come up: " + gateway.error());
  if (!gateway.CreateBucket(kBucket)) Fail("could not create the bucket");

  std::mt19937 rng(kSeed);
  std::uniform_int_distribution<size_t> size_of(100 * 1024, 2 * 1024 * 1024);
  std::vector<std::string> objects;
  double total_bytes = 0;
  testing::TempDir files;
  for (int i = 0; i < saves; ++i) {
    objects.push_back(Pattern(size_of(rng), static_cast<unsigned>(i) + 1));
    total_bytes += static_cast<double>(objects.back().size());
    char name[32];
    std::snprintf(name, sizeof name, "%03d.bin", i);
    files.WriteFile(name, objects.back());
  }

  // A fresh cluster is slow to take its first writes (pools and bucket
  // index being set up): one untimed pass first, so that no contestant pays
  // for that.
  RunPeer(gateway, files.path(),
          {"put", files.path(), kBucket, "warm-up", std::to_string(clients)});
  RunPeer(gateway, files.path(), {"delete", kBucket, "warm-up"});

  std::vector<double> boto_put, boto_get, boto_cpu;
  std::vector<QelRun> wide, single;
  for (int r = 0; r < runs; ++r) {
    std::fprintf(stderr, "bench_rgw_uploads: run %d of %d (load %s)\n", r + 1, runs,
                 LoadAverage().c_str());
    std::istringstream figures(RunPeer(
        gateway, files.path(), {"put", files.path(), kBucket, "boto3", std::to_string(clients)}));
    double put = 0, get = 0, cpu = 0;
    if (!(figures >> put >> get >> cpu)) Fail("rgw_put.py printed no figures");
    boto_put.push_back(put);
    boto_get.push_back(get);
    boto_cpu.push_back(cpu);
    RunPeer(gateway, files.path(), {"delete", kBucket, "boto3"});
    wide.push_back(RunQel(gateway, objects, "qel", "", clients));
    RunPeer(gateway, files.path(), {"delete", kBucket, "qel"});
    single.push_back(RunQel(gateway, objects, "qel1", "1", clients));
    RunPeer(gateway, files.path(), {"delete", kBucket, "qel1"});
  }
  const std::string load_after = LoadAverage();

  auto pick = [](const std::vector<QelRun>& v, double QelRun::*field) {
    std::vector<double> out;
    for (const auto& run : v) out.push_back(run.*field);
    return Median(out);
  };
  const double put = Median(boto_put), get = Median(boto_get), cpu = Median(boto_cpu);
  const double mb = total_bytes / 1e6;
  std::printf(
      "S3 uploads against Debian's radosgw (one memstore OSD, pool size 1) on loopback, %d cores\n",
      UsableCores());
  std::printf("%d saves of 100 KiB-2 MiB (seed %u, %.1f MB) from %d clients; median of %d run%s\n",
              saves, kSeed, mb, clients, runs, runs == 1 ? "" : "s");
  std::printf("load average (1, 5, 15 min): %s before, %s after\n", load_before.c_str(),
              load_after.c_str());
  std::printf("  %-52s %7.1f saves/s %7.1f MB/s  (%.2f s, %.2f s of CPU; read back in %.2f s)\n",
              "boto3 put_object, 16 threads", saves / put, mb / put, put, cpu, get);
  for (auto [label, v] : {std::pair{"qel, S3_UPLOAD_CONCURRENCY unset (16)", &wide},
                          std::pair{"qel, S3_UPLOAD_CONCURRENCY=1", &single}}) {
    const double seconds = pick(*v, &QelRun::seconds);
    std::printf(
        "  %-52s %7.1f saves/s %7.1f MB/s  (%.2f s, %.2f s of CPU; all 204 by %.2f s, all "
        "stored by %.2f s)\n",
        label, saves / seconds, mb / seconds, seconds, pick(*v, &QelRun::cpu),
        pick(*v, &QelRun::acked), pick(*v, &QelRun::all_stored));
    const double ratio = put / seconds;
    if (v == &wide) {
      std::printf("    %-50s %7.2f  (target >= 0.9: %s)\n", "ratio qel / boto3 put_object", ratio,
                  ratio >= 0.9 ? "ok" : "MISSED");
    } else {
      std::printf("    %-50s %7.2f\n", "ratio qel / boto3 put_object", ratio);
    }
    std::printf("    %-50s %7.2f\n", "ratio qel / boto3 put_object and read-back",
                (put + get) / seconds);
  }
  std::printf(
      "Every answer checked: 204 for each save, each presigned URL served the bytes saved,\n"
      "boto3's ETags were the MD5s of the bytes and its read-back matched.\n");
  return 0;
}

}  // namespace
}  // namespace qel::bench

int main() {
  return qel::bench::Main();
}
