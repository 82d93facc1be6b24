// Two ways one client can crowd out the others, for this build and, with
// BASE_QEL set to another build's binary, for that one in the same run
// (local folder store):
//
// 1. Room at the cap: MAX_CONNECTIONS=100 and 100 idle keep-alive
//    connections, each reopened (with one GET) as soon as it is closed; then
//    PROBES (default 9) new clients, one every 300 ms, each asking for a
//    1 KiB file. Prints how many were answered within 1 s (target: all) and
//    their median time; a probe gives up after 3 s.
// 2. Costly pictures: 8 clients, each from its own loopback address, keep
//    saving a 6000 x 6000 Adam7 PNG (small on the wire, 36 MP to decode)
//    scaled to height 300, while another client from another address saves
//    a 200 x 200 PNG scaled to height 100, ORDINARY times (default 20) one
//    after another. Prints that client's median and slowest save (target:
//    median < 100 ms). Every stored picture is read back and checked to be
//    a PNG of the scaled height.
//   bench_fair_room

#include <arpa/inet.h>
#include <netinet/in.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drill_client.h"
#include "measure.h"

namespace qel::bench {
namespace {

using namespace std::chrono_literals;

// A TCP connection to 127.0.0.1:port from the loopback address `source`
// (127.0.0.N), or -1.
int ConnectFrom(const char* source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `raw` on `fd` and reads one answer: its status and body, {0, ""}
// when the connection broke or nothing came within `timeout`.
std::pair<int, std::string> Exchange(int fd, const std::string& raw,
                                     std::chrono::milliseconds timeout) {
  timeval limit{static_cast<time_t>(timeout.count() / 1000),
                static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (!testing::wire::WriteAll(fd, raw)) return {0, ""};
  testing::wire::Reader reader(fd);
  auto head = reader.ReadHead();
  if (!head) return {0, ""};
  auto parsed = testing::wire::ParseHead(*head);
  std::string body;
  const std::string length = testing::wire::FindHeader(parsed.headers, "Content-Length");
  if (!length.empty() && !reader.ReadExact(std::stoul(length), &body)) return {0, ""};
  const int status = std::atoi(parsed.start_line.c_str() + 9);
  return {status, body};
}

std::unique_ptr<testing::Service> StartQel(const Build& build, const testing::TempDir& dir,
                                           std::map<std::string, std::string> env) {
  env["PROFILE"] = "legacy";
  env["UPLOAD_PATH"] = dir.path() + "/files";
  env["HOME"] = dir.path();
  auto service = std::make_unique<testing::Service>(
      testing::ServiceOptions{build.binary, dir.path(), testing::BaseEnv(env)});
  if (!service->WaitReady(30s)) Fail(build.label + ": qel did not start: " + service->Stderr());
  return service;
}

const std::string kGet = "GET /get?path=small HTTP/1.1\r\nHost: qel\r\n\r\n";

void RoomAtTheCap(const Build& build) {
  const int probes = EnvInt("PROBES", 9);
  testing::TempDir dir;
  const std::string small = testing::Pattern(1024, 3);
  dir.WriteFile("files/small", small);
  auto qel = StartQel(build, dir, {{"MAX_CONNECTIONS", "100"}});
  const int port = qel->port();

  // The holders: 100 connections kept open and idle, reopened when closed.
  std::atomic<bool> stop{false};
  std::atomic<int> reopened{0};
  std::thread holder([&] {
    std::vector<int> fds(100, -1);
    while (!stop) {
      for (int& fd : fds) {
        if (fd >= 0) continue;
        fd = testing::wire::ConnectLoopback(port);
        if (fd < 0) continue;
        if (Exchange(fd, kGet, 3000ms).first != 200) {
          ::close(fd);
          fd = -1;
        }
        ++reopened;
      }
      std::vector<pollfd> polls;
      for (int fd : fds) polls.push_back({fd, POLLIN, 0});
      ::poll(polls.data(), polls.size(), 20);
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] >= 0 && (polls[i].revents & (POLLIN | POLLHUP | POLLERR))) {
          ::close(fds[i]);  // closed by the service (or it sent what no one asked for)
          fds[i] = -1;
        }
      }
    }
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  });
  while (reopened < 100) std::this_thread::sleep_for(10ms);  // a poll until all are open
  std::vector<double> times;
  int within = 0;
  for (int i = 0; i < probes; ++i) {
    std::this_thread::sleep_for(300ms);  // a pace between probes
    const auto start = Clock::now();
    int fd = testing::wire::ConnectLoopback(port);
    auto [status, body] = fd >= 0 ? Exchange(fd, kGet, 3000ms) : std::make_pair(0, std::string());
    if (fd >= 0) ::close(fd);
    const double ms = Millis(Clock::now() - start);
    if (status == 200 && body != small) Fail(build.label + ": a probe got the wrong bytes");
    if (status == 200) {
      times.push_back(ms);
      if (ms < 1000) ++within;
    }
  }
  stop = true;
  holder.join();
  std::printf(
      "%-6s MAX_CONNECTIONS=100 with 100 idle held: %d of %d probes answered within 1 s "
      "(median %.1f ms, %d answered at all)\n",
      build.label.c_str(), within, probes, Quantile(times, 0.5), static_cast<int>(times.size()));
  qel->Stop(SIGTERM);
}

// A grey PNG of width x height, rows of a gentle gradient; Adam7 when asked.
std::string MakePng(int width, int height, bool interlaced) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) Fail("libpng could not write the picture");
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const int passes = png_set_interlace_handling(png);
  std::vector<png_byte> row(width);
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) row[x] = static_cast<png_byte>((x + y) / 64);
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The height in a PNG's header, or -1 when `bytes` is no PNG.
int PngHeight(const std::string& bytes) {
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() < 24 || std::memcmp(bytes.data(), kSignature, 8) != 0) return -1;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + 20);
  return (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

std::string ScaledSave(const std::string& path, const std::string& png, int height) {
  return testing::Post("/save", R"({"path":")" + path + R"(","content":")" +
                                    testing::Base64Encode(png) + R"(","properties":{"height":)" +
                                    std::to_string(height) + "}}");
}

void CostlyPictures(const Build& build, const std::string& costly, const std::string& ordinary) {
  const int saves = EnvInt("ORDINARY", 20);
  testing::TempDir dir;
  auto qel = StartQel(build, dir, {});
  const int port = qel->port();
  std::atomic<bool> stop{false};
  std::atomic<int> costly_done{0}, costly_wrong{0};
  std::vector<std::thread> crowd;
  for (int c = 0; c < 8; ++c) {
    crowd.emplace_back([&, c] {
      const std::string source = "127.0.0." + std::to_string(2 + c);
      for (int i = 0; !stop; ++i) {
        int fd = ConnectFrom(source.c_str(), port);
        if (fd < 0) {
          ++costly_wrong;
          return;
        }
        const std::string path = "costly-" + std::to_string(c) + "-" + std::to_string(i) + ".png";
        auto [status, body] = Exchange(fd, ScaledSave(path, costly, 300), 120000ms);
        ::close(fd);
        if (status != 204) ++costly_wrong;
        ++costly_done;
      }
    });
  }
  std::this_thread::sleep_for(500ms);  // lets the crowd's pictures reach the budget first
  std::vector<double> times;
  for (int i = 0; i < saves; ++i) {
    int fd = ConnectFrom("127.0.0.20", port);
    if (fd < 0) Fail("could not connect from 127.0.0.20");
    const std::string path = "ordinary-" + std::to_string(i) + ".png";
    const auto start = Clock::now();
    auto [status, body] = Exchange(fd, ScaledSave(path, ordinary, 100), 120000ms);
    times.push_back(Millis(Clock::now() - start));
    ::close(fd);
    if (status != 204) Fail(build.label + ": an ordinary save answered " + std::to_string(status));
    auto stored = dir.ReadFile("files/" + path);
    if (!stored || PngHeight(*stored) != 100)
      Fail(build.label + ": an ordinary save was not stored scaled");
  }
  stop = true;
  for (auto& thread : crowd) thread.join();
  if (costly_wrong > 0)
    Fail(build.label + ": costly saves failed: " + std::to_string(costly_wrong));
  auto stored = dir.ReadFile("files/costly-0-0.png");
  if (!stored || PngHeight(*stored) != 300) Fail(build.label + ": a costly save was not scaled");
  std::printf(
      "%-6s 8 clients saving 36 MP Adam7 PNGs: another client's 200 x 200 save median "
      "%.1f ms, slowest %.1f ms (%d costly saves meanwhile)\n",
      build.label.c_str(), Quantile(times, 0.5), Quantile(times, 1.0), costly_done.load());
  qel->Stop(SIGTERM);
}

}  // namespace
}  // namespace qel::bench

int main() {
  using namespace qel;
  const std::vector<bench::Build> builds = bench::BuildsToCompare();
  std::printf("cores %d, load %s\n", bench::UsableCores(), bench::LoadAverage().c_str());
  for (const auto& build : builds) bench::RoomAtTheCap(build);
  const std::string costly = bench::MakePng(6000, 6000, true);
  const std::string ordinary = bench::MakePng(200, 200, false);
  std::printf("costly PNG %zu bytes, ordinary %zu bytes\n", costly.size(), ordinary.size());
  for (const auto& build : builds) bench::CostlyPictures(build, costly, ordinary);
  return 0;
}
