// Memory of a burst of scaled saves: N clients each POST one 12 MP JPEG
// (a photo-like picture) with height 300, all at once, to a fresh service
// storing in a local folder. Reports the service's peak RSS (VmRSS sampled
// every 10 ms, and VmHWM), the saves a second, and the RSS 10 s after the
// burst against the RSS before it. Every answer must be a 204 and every
// stored file the same bytes. Runs each count against this build's binary
// and, when BASE_BINARY is set, against that one, in the same run.
//   bench_memory_saves [COUNTS...]   (default 96 256)
// Environment: BASE_BINARY, PICTURE (a JPEG to use instead of generating
// one), SETTLE_SECONDS (10).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codec/jpeg_encoder.h"
#include "drill_client.h"
#include "integration/service.h"
#include "measure.h"

namespace {

using qel::bench::Clock;
using qel::bench::Fail;
using qel::bench::MiB;
using qel::bench::SecondsBetween;
using qel::bench::StatusField;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A 4000 x 3000 picture with what makes a photo costly to code: smooth
// shading, edges, and fine texture. ImageMagick's plasma when it is there,
// else shapes and noise drawn here.
std::string PhotoLikeJpeg() {
  char dir[] = "/tmp/qel-bench-picture-XXXXXX";
  if (::mkdtemp(dir) == nullptr) Fail("mkdtemp failed");
  const std::string path = std::string(dir) + "/photo.jpg";
  const std::string command =
      "convert -size 4000x3000 -seed 7 plasma:fractal -blur 0x1 "
      "-quality 90 " +
      path + " 2>/dev/null";
  std::string bytes;
  if (std::system(command.c_str()) == 0) bytes = ReadAll(path);
  ::unlink(path.c_str());
  ::rmdir(dir);
  if (!bytes.empty()) return bytes;
  constexpr int kWidth = 4000, kHeight = 3000;
  std::vector<std::uint8_t> rgba(std::size_t{kWidth} * kHeight * 4);
  std::uint32_t noise = 12345;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const double fx = x / double(kWidth), fy = y / double(kHeight);
      const double shade = 0.5 + 0.5 * std::sin(6 * fx + 3 * std::cos(4 * fy));
      const bool disc = std::hypot(fx - 0.6, fy - 0.4) < 0.2;
      const int grain = static_cast<int>(noise >> 27) - 16;
      std::uint8_t* p = &rgba[(std::size_t(y) * kWidth + x) * 4];
      p[0] =
          static_cast<std::uint8_t>(std::clamp(int(200 * shade) + grain + (disc ? 40 : 0), 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(int(160 * fy * shade) + grain, 0, 255));
      p[2] = static_cast<std::uint8_t>(
          std::clamp(int(255 * (1 - fx)) + grain - (disc ? 60 : 0), 0, 255));
      p[3] = 255;
    }
  }
  auto encoded = qel::codec::EncodeJpeg(rgba.data(), kWidth, kHeight, std::size_t{kWidth} * 4);
  if (!encoded) Fail("cannot encode the picture: " + encoded.error().message);
  return *encoded;
}

struct Figures {
  double idle_mib = 0, peak_mib = 0, hwm_mib = 0, after_mib = 0, saves_per_second = 0;
};

Figures Burst(const std::string& binary, int count, const std::string& picture, int settle) {
  qel::testing::TempDir uploads;
  qel::testing::ServiceOptions options;
  options.binary = binary;
  options.env = qel::testing::BaseEnv({{"PROFILE", "legacy"}, {"UPLOAD_PATH", uploads.path()}});
  options.max_open_files = 4096;
  qel::testing::Service service(options);
  if (!service.WaitReady(std::chrono::seconds(20)))
    Fail("service did not start: " + service.Stderr());
  const int port = service.port();
  // One small save first, so what start-up leaves for later is in the idle figure.
  {
    auto [status, body] = qel::bench::Ask(port, qel::bench::SaveRequest("warm.bin", "warm"));
    if (status != 204) Fail("warm-up save answered " + std::to_string(status));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // lets start-up's work settle
  Figures f;
  f.idle_mib = MiB(StatusField(service.pid(), "VmRSS:"));

  const std::string body = R"({"path":"%P","content":")" + qel::testing::Base64Encode(picture) +
                           R"(","properties":{"height":300}})";
  std::vector<std::string> requests(count);
  for (int i = 0; i < count; ++i) {
    std::string b = body;
    b.replace(b.find("%P"), 2, "burst/" + std::to_string(i) + ".jpg");
    requests[i] = qel::testing::Post("/save", b);
  }

  std::atomic<bool> sampling{true};
  std::atomic<long> peak_kib{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      const long rss = StatusField(service.pid(), "VmRSS:");
      if (rss > peak_kib.load()) peak_kib.store(rss);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::vector<int> status(count, 0);
  std::vector<std::thread> clients;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([&, i] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      status[i] = qel::bench::Ask(port, requests[i]).first;
    });
  }
  while (ready.load() < count) std::this_thread::yield();
  const auto start = Clock::now();
  go.store(true);
  for (auto& c : clients) c.join();
  const double seconds = SecondsBetween(start, Clock::now());
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  sampling.store(false);
  sampler.join();
  f.after_mib = MiB(StatusField(service.pid(), "VmRSS:"));
  f.hwm_mib = MiB(StatusField(service.pid(), "VmHWM:"));
  f.peak_mib = std::max(MiB(peak_kib.load()), f.hwm_mib);
  f.saves_per_second = count / seconds;

  std::optional<std::string> first;
  for (int i = 0; i < count; ++i) {
    if (status[i] != 204)
      Fail("save " + std::to_string(i) + " answered " + std::to_string(status[i]));
    auto stored = uploads.ReadFile("burst/" + std::to_string(i) + ".jpg");
    if (!stored || stored->empty()) Fail("save " + std::to_string(i) + " stored nothing");
    if (!first) first = stored;
    if (*stored != *first) Fail("save " + std::to_string(i) + " stored other bytes");
  }
  service.Stop(SIGTERM);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {96, 256};
  for (int c : counts)
    if (c <= 0 || c > 1024) Fail("counts are 1..1024");
  const int settle = qel::bench::EnvInt("SETTLE_SECONDS", 10);
  const char* picture_path = std::getenv("PICTURE");
  const std::string picture = picture_path ? ReadAll(picture_path) : PhotoLikeJpeg();
  if (picture.size() < 2) Fail("no picture");
  std::vector<std::pair<std::string, std::string>> binaries = {{"branch", QEL_BINARY}};
  if (const char* base = std::getenv("BASE_BINARY")) binaries.emplace_back("base", base);

  std::printf(
      "picture: 4000 x 3000 JPEG, %zu bytes, scaled to height 300; cores usable: %d; "
      "load: %s\n",
      picture.size(), qel::bench::UsableCores(), qel::bench::LoadAverage().c_str());
  std::printf("%-7s %5s %9s %9s %9s %10s %12s %10s\n", "binary", "saves", "idle MiB", "peak MiB",
              "HWM MiB", "saves/s", "after MiB", "after-idle");
  for (int count : counts) {
    for (const auto& [name, binary] : binaries) {
      const Figures f = Burst(binary, count, picture, settle);
      std::printf("%-7s %5d %9.1f %9.1f %9.1f %10.1f %12.1f %10.1f\n", name.c_str(), count,
                  f.idle_mib, f.peak_mib, f.hwm_mib, f.saves_per_second, f.after_mib,
                  f.after_mib - f.idle_mib);
      std::fflush(stdout);
    }
  }
  return 0;
}
