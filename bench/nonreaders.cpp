// Opens N connections to 127.0.0.1:PORT that each ask for TARGET and never
// read the answer, then, while the service gives them up, times a normal
// client's GET of NORMAL every 20 ms. Reports how long until the service
// process PID holds none of the N (its descriptor count is back to where it
// was) and the normal GET's median and worst latency.
//   bench_nonreaders N PORT PID TARGET NORMAL LIMIT_SECONDS
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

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
  return fd;
}

int Descriptors(int pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return -1;
  int n = 0;
  while (dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n;
}

// One GET on a new connection; its latency in ms, or -1 when the answer was
// not a 200.
double TimedGet(int port, const std::string& target) {
  const auto start = std::chrono::steady_clock::now();
  int fd = Connect(port);
  if (fd < 0) return -1;
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  std::string answer;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (answer.rfind("HTTP/1.1 200 ", 0) != 0) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s N PORT PID TARGET NORMAL LIMIT_SECONDS\n", argv[0]);
    return 2;
  }
  const int count = std::atoi(argv[1]);
  const int port = std::atoi(argv[2]);
  const int pid = std::atoi(argv[3]);
  const std::string target = argv[4], normal = argv[5];
  const auto limit = std::chrono::seconds(std::atoi(argv[6]));
  const int before = Descriptors(pid);
  std::vector<int> fds;
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: b\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    int fd = Connect(port);
    if (fd < 0) {
      std::perror("connect");
      return 1;
    }
    int small = 4096;  // a small window: the service's writes stall soon
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
      std::perror("send");
      return 1;
    }
    fds.push_back(fd);
  }
  const auto opened = std::chrono::steady_clock::now();
  std::vector<double> latencies;
  double released_after = -1;
  int peak = 0;
  while (std::chrono::steady_clock::now() - opened < limit) {
    const double ms = TimedGet(port, normal);
    if (ms < 0) {
      std::fprintf(stderr, "a normal GET failed\n");
      return 1;
    }
    latencies.push_back(ms);
    const int now = Descriptors(pid);
    peak = std::max(peak, now);
    if (now <= before + 2 && peak > before + count / 2) {
      released_after =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
      break;
    }
    ::usleep(20000);
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf("%d non-readers of %s: descriptors %d before, %d at most, %s; normal GET of %s: "
              "median %.2f ms, max %.2f ms over %zu requests\n",
              count, target.c_str(), before, peak,
              released_after < 0 ? "NOT all released within the limit"
                                 : ("all released after " + std::to_string(released_after) + " s").c_str(),
              normal.c_str(), latencies.empty() ? 0 : latencies[latencies.size() / 2],
              latencies.empty() ? 0 : latencies.back(), latencies.size());
  for (int fd : fds) ::close(fd);
  return released_after < 0 ? 1 : 0;
}
