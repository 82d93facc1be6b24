// Threads under bursts of first reads. For each service binary given, in
// one run: starts it on a free loopback port over a folder of ROUNDS x
// CLIENTS files of 1 KiB (none read yet, so none in the small-file cache),
// then ROUNDS times (default 3) opens CLIENTS keep-alive connections at once,
// each asking for its own file, while one more client GETs another path every
// 5 ms and a sampler reads the service's thread count (/proc/PID/status)
// every millisecond. Every answer's bytes are checked; a 503 is asked again
// after its Retry-After. Prints, per binary: the most threads seen against
// 2 x cores + 32, the threads left after the bursts, the other path's
// p50/p99/worst latency during the bursts, the longest burst and the 503s.
//   [ROUNDS=N] bench_threads [CLIENTS] BINARY [BINARY...]   (CLIENTS: 3000)
#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"

namespace {

using Clock = std::chrono::steady_clock;
using qel::bench::Threads;
using namespace std::chrono_literals;

constexpr auto kBurstLimit = 120s;  // the whole burst, 503s and all
constexpr std::size_t kFileBytes = 1024;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_threads: %s\n", what.c_str());
  std::exit(1);
}

std::string Content(std::size_t index) {
  std::string bytes(kFileBytes, '\0');
  std::uint64_t x = index * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>('a' + x % 26);
  }
  return bytes;
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
    Fail("no free port");
  ::close(fd);
  return ntohs(addr.sin_port);
}

int Connect(int port, bool nonblocking) {
  const int fd =
      ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
      !(nonblocking && errno == EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string GetRequest(const std::string& path) {
  return "GET /get?path=" + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
}

// One answer parsed from the front of `buffer`: false while incomplete.
struct Answer {
  int status = 0;
  std::string body;
};
bool TakeAnswer(std::string& buffer, Answer& answer) {
  const auto head_end = buffer.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::size_t length = 0;
  std::string lower = buffer.substr(0, head_end);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
    length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
  if (buffer.size() < head_end + 4 + length) return false;
  answer.status = buffer.size() > 12 ? std::atoi(buffer.c_str() + 9) : 0;
  answer.body = buffer.substr(head_end + 4, length);
  buffer.erase(0, head_end + 4 + length);
  return true;
}

// A blocking keep-alive client for the other path.
class Prober {
 public:
  explicit Prober(int port) : port_(port) {}
  ~Prober() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The latency of one GET of `path`, checked against `expected`; <0 on failure.
  double Get(const std::string& path, const std::string& expected) {
    const auto start = Clock::now();
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0) fd_ = Connect(port_, false);
      if (fd_ < 0) return -1;
      const std::string request = GetRequest(path);
      if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
        Answer answer;
        char chunk[8192];
        bool got = false;
        while (!(got = TakeAnswer(buffer_, answer))) {
          const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
          if (n <= 0) break;
          buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        if (got) {
          if (answer.status != 200 || answer.body != expected) return -2;
          return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
      }
      ::close(fd_);  // closed by the server between two probes: once more
      fd_ = -1;
      buffer_.clear();
    }
    return -1;
  }

 private:
  int port_;
  int fd_ = -1;
  std::string buffer_;
};

struct Figures {
  int cores = 0;
  int idle_threads = 0;
  int most_threads = 0;
  int threads_after = 0;
  double p50 = 0, p99 = 0, worst = 0;
  std::size_t probes = 0, probe_failures = 0;
  double burst_seconds = 0;
  std::size_t busy = 0, wrong = 0, unanswered = 0;
};

struct Conn {
  int fd = -1;
  std::size_t index = 0;
  bool sent = false;
  bool done = false;
  Clock::time_point resend_at{};
  std::string in;
};

std::string FileName(std::size_t index) {
  return "f" + std::to_string(index) + ".bin";
}

// One burst: `clients` connections opened at once, each one GET of its own
// file (files first..first + clients - 1), answered or given up on.
void Burst(int port, std::size_t first, std::size_t clients, Figures& figures) {
  const auto start = Clock::now();
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Conn> conns(clients);
  for (std::size_t i = 0; i < clients; ++i) {
    conns[i].index = first + i;
    conns[i].fd = Connect(port, true);
    if (conns[i].fd < 0) Fail("connect " + std::to_string(i));
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, conns[i].fd, &ev);
  }
  std::size_t left = clients;
  std::vector<epoll_event> events(1024);
  while (left > 0 && Clock::now() - start < kBurstLimit) {
    const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 10);
    const auto now = Clock::now();
    for (std::size_t i = 0; i < clients; ++i) {
      Conn& c = conns[i];
      if (c.done || c.sent || c.resend_at == Clock::time_point{} || c.resend_at > now) continue;
      c.resend_at = {};
      epoll_event ev{};
      ev.events = EPOLLOUT | EPOLLIN;
      ev.data.u64 = i;
      ::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &ev);
    }
    for (int e = 0; e < n; ++e) {
      const std::size_t i = events[e].data.u64;
      Conn& c = conns[i];
      if (c.done) continue;
      if ((events[e].events & EPOLLOUT) && !c.sent) {
        const std::string request = GetRequest(FileName(c.index));
        if (::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()))
          continue;  // not connected yet
        c.sent = true;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &ev);
      }
      if (!(events[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
      char chunk[8192];
      ssize_t got;
      while ((got = ::recv(c.fd, chunk, sizeof chunk, 0)) > 0)
        c.in.append(chunk, static_cast<std::size_t>(got));
      Answer answer;
      if (TakeAnswer(c.in, answer)) {
        if (answer.status == 503) {
          // Busy: asked again on the same connection after its Retry-After.
          ++figures.busy;
          c.sent = false;
          c.resend_at = now + 1s;
          epoll_event ev{};
          ev.data.u64 = i;
          ::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &ev);
          continue;
        }
        if (answer.status != 200 || answer.body != Content(c.index)) ++figures.wrong;
        c.done = true;
        --left;
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);  // kept open: keep-alive
      } else if (got == 0) {
        ++figures.wrong;  // closed without an answer
        c.done = true;
        --left;
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
      }
    }
  }
  figures.burst_seconds =
      std::max(figures.burst_seconds, std::chrono::duration<double>(Clock::now() - start).count());
  figures.unanswered += left;
  for (Conn& c : conns) ::close(c.fd);
  ::close(epoll);
}

Figures Measure(const std::string& binary, std::size_t clients, int rounds,
                const std::string& root) {
  // A fresh folder: no file has been read by this service yet.
  const std::string dir = root + "/files";
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) Fail("mkdir " + dir);
  for (std::size_t i = 0; i < clients * static_cast<std::size_t>(rounds); ++i)
    std::ofstream(dir + "/" + FileName(i), std::ios::binary) << Content(i);
  const std::string probe_bytes = Content(1u << 30);
  std::ofstream(dir + "/probe.bin", std::ios::binary) << probe_bytes;

  const int port = FreePort();
  const pid_t pid = ::fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    ::setenv("PROFILE", "legacy", 1);
    ::setenv("UPLOAD_PATH", dir.c_str(), 1);
    ::setenv("LISTEN_ADDR", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    ::unsetenv("ADMIN_ADDR");
    if (::chdir(root.c_str()) != 0) _exit(127);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    const int log_fd = ::open((root + "/service.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(null_fd, 1);
    ::dup2(log_fd, 2);
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  Figures figures;
  cpu_set_t set;
  CPU_ZERO(&set);
  figures.cores = ::sched_getaffinity(pid, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;

  Prober prober(port);
  const auto ready_by = Clock::now() + 20s;
  while (prober.Get("probe.bin", probe_bytes) < 0) {  // also puts probe.bin in the cache
    if (Clock::now() > ready_by) Fail(binary + " did not answer; see " + root + "/service.log");
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(200ms);
  figures.idle_threads = Threads(pid);

  std::atomic<bool> stop{false};
  std::atomic<int> most{figures.idle_threads};
  std::thread sampler([&] {
    while (!stop) {
      most = std::max(most.load(), Threads(pid));
      std::this_thread::sleep_for(1ms);
    }
  });
  // Probes count while a burst is in flight.
  std::atomic<bool> in_burst{false};
  std::vector<double> latencies;
  std::thread probing([&] {
    while (!stop) {
      const bool counted = in_burst;
      const double ms = prober.Get("probe.bin", probe_bytes);
      if (ms < 0) {
        ++figures.probe_failures;
      } else if (counted) {
        latencies.push_back(ms);
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  for (int round = 0; round < rounds; ++round) {
    std::this_thread::sleep_for(300ms);  // between bursts
    in_burst = true;
    Burst(port, clients * static_cast<std::size_t>(round), clients, figures);
    in_burst = false;
  }
  std::this_thread::sleep_for(300ms);
  stop = true;
  sampler.join();
  probing.join();
  figures.most_threads = most;
  figures.threads_after = Threads(pid);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);

  std::sort(latencies.begin(), latencies.end());
  figures.probes = latencies.size();
  if (!latencies.empty()) {
    figures.p50 = latencies[latencies.size() / 2];
    figures.p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    figures.worst = latencies.back();
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  std::size_t clients = 3000;
  if (argc > 1 && std::strspn(argv[1], "0123456789") == std::strlen(argv[1])) {
    clients = std::strtoull(argv[1], nullptr, 10);
    first = 2;
  }
  if (first >= argc) Fail("usage: bench_threads [CLIENTS] BINARY [BINARY...]");
  const char* rounds_text = std::getenv("ROUNDS");
  const int rounds = rounds_text != nullptr ? std::max(1, std::atoi(rounds_text)) : 3;
  // Room for the connections, here and in the services started from here.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < clients + 200) Fail("descriptor limit too low for the clients");

  std::printf(
      "%d bursts of %zu keep-alive clients at once, each one GET of its own 1 KiB file\n"
      "(uncached); another path every 5 ms, its latency counted during the bursts\n",
      rounds, clients);
  std::printf("%-40s %5s %6s %6s %6s %6s %8s %8s %8s %7s %5s %5s\n", "binary", "cores", "bound",
              "idle", "max", "after", "p50 ms", "p99 ms", "worst", "burst s", "503s", "bad");
  bool all_good = true;
  for (int i = first; i < argc; ++i) {
    char pattern[] = "/tmp/bench-threads-XXXXXX";
    const char* root = ::mkdtemp(pattern);
    if (root == nullptr) Fail("mkdtemp");
    char* resolved = ::realpath(argv[i], nullptr);  // the service runs in `root`
    if (resolved == nullptr) Fail(std::string("no such binary: ") + argv[i]);
    const Figures f = Measure(resolved, clients, rounds, root);
    std::free(resolved);
    const int bound = 2 * f.cores + 32;
    std::printf("%-40s %5d %6d %6d %6d %6d %8.2f %8.2f %8.2f %7.2f %5zu %5zu\n", argv[i], f.cores,
                bound, f.idle_threads, f.most_threads, f.threads_after, f.p50, f.p99, f.worst,
                f.burst_seconds, f.busy, f.wrong + f.unanswered);
    std::printf("  %zu probes in the bursts, %zu failed\n", f.probes, f.probe_failures);
    if (f.wrong + f.unanswered > 0) all_good = false;
    std::string command = std::string("rm -rf ") + root;
    (void)!std::system(command.c_str());
  }
  return all_good ? 0 : 1;
}
