// Memory of slow readers of one large S3 object: N clients each GET a
// 40 MiB object from a service with the S3 store (the S3 test peer behind its
// signature-checking front) and read 1 KiB of the answer every 2 s for
// SECONDS. Reports the service's RSS before, its peak above that while the
// readers read (VmRSS sampled every 50 ms), and its RSS once they have gone.
// Every client checks the head of the answer and the bytes it read against
// the object; a few read the rest at full speed at the end and check all of
// it. Runs this build's binary with N clients and, when BASE_BINARY is set,
// that one with BASE_CLIENTS (default 50: each of its readers may pin tens
// of MiB, and the machine is shared), in the same run.
//   bench_slow_readers [N] [SECONDS]   (default 200 30)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "drill_client.h"
#include "integration/service.h"
#include "measure.h"
#include "support/s3_peer.h"

namespace {

using qel::bench::Clock;
using qel::bench::Fail;
using qel::bench::MiB;
using qel::bench::StatusField;

constexpr std::size_t kObjectBytes = std::size_t{40} << 20;
constexpr std::size_t kSip = 1024;
constexpr int kFullReaders = 4;

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  timeval timeout{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// Reads exactly `n` bytes (fewer when the connection ends).
std::string ReadSome(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

struct Reader {
  int fd = -1;
  std::size_t body_read = 0;
  std::string error;
};

// Sends the GET and reads its head, a byte at a time so that no byte of the
// body is taken with it.
void Begin(Reader& r, int port, const std::string& path) {
  r.fd = Connect(port);
  if (r.fd < 0) {
    r.error = "connect failed";
    return;
  }
  const std::string request = "GET /get?path=" + path + " HTTP/1.1\r\nHost: b\r\n\r\n";
  if (::send(r.fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    r.error = "send failed";
    return;
  }
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    std::string piece = ReadSome(r.fd, 1);
    if (piece.empty()) {
      r.error = "no head";
      return;
    }
    head += piece;
  }
  if (head.rfind("HTTP/1.1 200", 0) != 0 ||
      head.find("Content-Length: " + std::to_string(kObjectBytes)) == std::string::npos) {
    r.error = "answer: " + head.substr(0, head.find("\r\n"));
  }
}

// Reads `n` more body bytes and checks them against the object.
void Sip(Reader& r, const std::string& object, std::size_t n) {
  if (!r.error.empty()) return;
  n = std::min(n, object.size() - r.body_read);
  const std::string bytes = ReadSome(r.fd, n);
  if (bytes.size() != n || object.compare(r.body_read, n, bytes) != 0) {
    r.error = "wrong bytes at " + std::to_string(r.body_read);
    return;
  }
  r.body_read += n;
}

struct Figures {
  double idle_mib = 0, peak_above_mib = 0, after_mib = 0;
  int readers = 0;
};

Figures Run(const std::string& binary, int readers, int seconds, qel::testing::S3Peer& peer,
            const std::string& bucket, const std::string& object) {
  qel::testing::TempDir home;
  std::map<std::string, std::string> env = peer.ClientEnv();
  env["PROFILE"] = "legacy,s3";
  env["HOME"] = home.path();
  env["S3_SPOOL_DIR"] = home.path() + "/spool";
  qel::testing::ServiceOptions options;
  options.binary = binary;
  options.workdir = home.path();
  options.env = qel::testing::BaseEnv(env);
  options.max_open_files = 4096;
  qel::testing::Service service(options);
  if (!service.WaitReady(std::chrono::seconds(20)))
    Fail("service did not start: " + service.Stderr());
  const int port = service.port();
  const std::string path = bucket + "/big.bin";
  {
    // One whole read first: what the first GET sets up counts as idle.
    Reader warm;
    Begin(warm, port, path);
    Sip(warm, object, object.size());
    if (!warm.error.empty()) Fail("warm-up read: " + warm.error);
    ::close(warm.fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // lets the idle trim run
  Figures f;
  f.readers = readers;
  const long idle_kib = StatusField(service.pid(), "VmRSS:");
  f.idle_mib = MiB(idle_kib);

  std::atomic<bool> sampling{true};
  std::atomic<long> peak_kib{idle_kib};
  std::thread sampler([&] {
    while (sampling.load()) {
      const long rss = StatusField(service.pid(), "VmRSS:");
      if (rss > peak_kib.load()) peak_kib.store(rss);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::vector<Reader> all(readers);
  std::vector<std::thread> threads;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  for (int i = 0; i < readers; ++i) {
    threads.emplace_back([&, i] {
      Reader& r = all[i];
      Begin(r, port, path);
      while (r.error.empty() && Clock::now() < end) {
        Sip(r, object, kSip);
        std::this_thread::sleep_for(std::chrono::seconds(2));
      }
      if (i < kFullReaders) Sip(r, object, object.size());
      if (r.fd >= 0) ::close(r.fd);
    });
  }
  for (auto& t : threads) t.join();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  sampling.store(false);
  sampler.join();
  f.peak_above_mib = MiB(peak_kib.load() - idle_kib);
  f.after_mib = MiB(StatusField(service.pid(), "VmRSS:"));
  for (int i = 0; i < readers; ++i) {
    if (!all[i].error.empty()) Fail("reader " + std::to_string(i) + ": " + all[i].error);
    if (i < kFullReaders && all[i].body_read != object.size())
      Fail("reader " + std::to_string(i) + " did not read the whole object");
  }
  service.Stop(SIGTERM);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int readers = argc > 1 ? std::atoi(argv[1]) : 200;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
  if (readers < kFullReaders || readers > 2000 || seconds < 1 || seconds > 300)
    Fail("readers are 4..2000, seconds 1..300");
  const int base_readers = std::clamp(qel::bench::EnvInt("BASE_CLIENTS", 50), kFullReaders, 2000);
  qel::testing::S3Peer peer;
  if (!peer.ok()) Fail("the S3 peer did not start");
  const std::string bucket = "slow-readers";
  if (!peer.CreateBucket(bucket)) Fail("cannot create the bucket");
  const std::string object = qel::testing::Pattern(kObjectBytes, 40);
  if (!peer.PutObject(bucket, "big.bin", object)) Fail("cannot store the object");

  std::vector<std::pair<std::string, std::string>> binaries = {{"branch", QEL_BINARY}};
  if (const char* base = std::getenv("BASE_BINARY")) binaries.emplace_back("base", base);
  std::printf("40 MiB object, 1 KiB read every 2 s for %d s; cores usable: %d; load: %s\n", seconds,
              qel::bench::UsableCores(), qel::bench::LoadAverage().c_str());
  std::printf("%-7s %7s %9s %14s %13s %10s\n", "binary", "readers", "idle MiB", "peak-idle MiB",
              "MiB/reader", "after MiB");
  for (const auto& [name, binary] : binaries) {
    const int n = name == "base" ? base_readers : readers;
    const Figures f = Run(binary, n, seconds, peer, bucket, object);
    std::printf("%-7s %7d %9.1f %14.1f %13.2f %10.1f\n", name.c_str(), f.readers, f.idle_mib,
                f.peak_above_mib, f.peak_above_mib / f.readers, f.after_mib);
    std::fflush(stdout);
  }
  return 0;
}
