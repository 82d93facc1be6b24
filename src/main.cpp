// Start-up: service log, .env, URL cache, store, routes, then HTTP on :5201
// until the listener fails (exit 1) or SIGTERM / SIGINT ends it (exit 0 once the
// requests in hand are answered, or SHUTDOWN_TIMEOUT seconds have passed).

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "cache/manager.h"
#include "codec/pixel_budget.h"
#include "env/dotenv.h"
#include "handlers.h"
#include "http/request_log.h"
#include "http/router.h"
#include "http/server.h"
#include "log/service_log.h"
#include "resource/manager.h"
#ifdef QEL_TEST_ROUTES
#include "test_routes.h"
#endif

namespace qel {
namespace {

constexpr std::chrono::hours kExpiration{1};

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A positive integer setting, or `fallback` (with a service-log line) when the
// value is not one. Values above `ceiling` are taken as `ceiling`, so that no
// setting can overflow the sizes computed from it.
std::uint64_t PositiveSetting(const char* name, std::uint64_t fallback,
                              std::uint64_t ceiling = std::uint64_t{1} << 40) {
  std::string text = Env(name);
  if (text.empty()) return fallback;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && value > ceiling)) {
    log::Print(std::string(name) + "=" + text + " is too large; using " + std::to_string(ceiling));
    return ceiling;
  }
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) {
    log::Print(std::string(name) + "=" + text + " is not a positive integer; using " +
               std::to_string(fallback));
    return fallback;
  }
  return value;
}


int Run() {
  log::SetPrefix("[Qel]");
  (void)env::LoadDotEnv(".env");  // a missing or malformed file changes nothing

  // Signals are taken by one thread with sigwait; block them everywhere else.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const std::string profile = Env("PROFILE");
  SaveOptions save_options;
  save_options.resize.max_pixels = static_cast<std::int64_t>(
      PositiveSetting("MAX_IMAGE_PIXELS", 50000000, kMaxImagePixelsCeiling));
  save_options.resize.max_jpeg_scans =
      static_cast<std::int64_t>(PositiveSetting("JPEG_MAX_SCANS", 100, 1000000));
  // Two of the largest pictures at once by default; 0 turns the budget off.
  if (Env("IMAGE_PIXEL_BUDGET") != "0") {
    save_options.budget = std::make_shared<codec::PixelBudget>(static_cast<std::int64_t>(
        PositiveSetting("IMAGE_PIXEL_BUDGET",
                        2 * static_cast<std::uint64_t>(save_options.resize.max_pixels),
                        std::uint64_t{1} << 40)));
  }
  http::ServerOptions server_options;
  server_options.max_body_bytes =
      PositiveSetting("MAX_BODY_BYTES", 536870912, http::kMaxBodyBytesCeiling);
  server_options.read_header_timeout =
      std::chrono::seconds(PositiveSetting("HTTP_READ_HEADER_TIMEOUT", 60, 86400));
  server_options.idle_timeout =
      std::chrono::seconds(PositiveSetting("HTTP_IDLE_TIMEOUT", 120, 86400));
  // Unset: as many as the descriptor limit leaves room for.
  server_options.max_connections = PositiveSetting("MAX_CONNECTIONS", 0, 1000000);
  if (std::string listen = Env("LISTEN_ADDR"); !listen.empty()) server_options.listen_addr = listen;
  server_options.threads = static_cast<unsigned>(PositiveSetting("HTTP_THREADS", 0, 1024));
  server_options.write_timeout =
      std::chrono::seconds(PositiveSetting("HTTP_WRITE_TIMEOUT", 60, 86400));
  if (Env("HTTP_MIN_BODY_RATE") == "0") {
    server_options.min_body_rate = 0;
  } else {
    server_options.min_body_rate = PositiveSetting("HTTP_MIN_BODY_RATE", 4096, 1ull << 40);
  }
  server_options.colour_log = http::ShouldColour(1, std::getenv("TERM"));
  const auto shutdown_timeout = std::chrono::seconds(PositiveSetting("SHUTDOWN_TIMEOUT", 30));
#ifdef QEL_TEST_ROUTES
  // Holding request-log lines back shows that every way out writes them.
  if (const char* delay = std::getenv("QEL_TEST_LOG_DELAY_MS"))
    server_options.log_delay = std::chrono::milliseconds(std::atoll(delay));
  // A short window shows the minimum body rate without a minute's wait.
  if (const char* window = std::getenv("QEL_TEST_BODY_RATE_WINDOW_S"))
    server_options.min_body_rate_window = std::chrono::seconds(std::atoll(window));
#endif

  std::shared_ptr<cache::Manager> cache = cache::NewManager();
  auto made_store = resource::NewManager(cache, kExpiration);
  if (!made_store) {
    // A store that cannot be set up (unreadable S3 credentials, say) stops
    // start-up before anything listens.
    log::Print("store set-up failed: " + made_store.error().message);
    return 1;
  }
  std::shared_ptr<resource::Manager> store = std::move(*made_store);

  http::Router router;
  if (profile.find("legacy") != std::string::npos)
    setupLegacyEndpoints(router, store, save_options);
#ifdef QEL_TEST_ROUTES
  setupTestEndpoints(router);
#endif

  http::Server server(server_options, router);
  if (Status listening = server.Listen(); !listening) {
    log::Print(listening.error().message);
    return 1;
  }
  std::thread([&server, stop_signals] {
    int signal = 0;
    while (sigwait(&stop_signals, &signal) != 0) {
    }
    server.Shutdown();
  }).detach();

  if (Status served = server.Serve(); !served) {
    log::Print(served.error().message);
    // Connection threads and the signal thread still use the server, the
    // router and the store: end here, before any of them is destroyed.
    server.FlushLog();
    std::fflush(nullptr);
    _exit(1);
  }
  // One deadline for the whole stop: requests in hand finish while the upload
  // worker keeps going (a presign may wait on a save, a save on room in the
  // queue), then the saves still queued are finished.
  const auto deadline = std::chrono::steady_clock::now() + shutdown_timeout;
  bool finished = server.WaitForConnections(deadline - std::chrono::steady_clock::now());
  const size_t undone = store->Drain(deadline);
  if (undone > 0) {
    log::Print("shutdown: time ran out with " + std::to_string(undone) +
               (undone == 1 ? " save" : " saves") + " left undone");
    // Their waiters were just told the saves failed; let them answer.
    if (!finished) finished = server.WaitForConnections(std::chrono::milliseconds(500));
  }
  server.FlushLog();
  std::fflush(nullptr);
  // Connection threads (and an upload) still running after the deadline end
  // with the process.
  if (!finished || undone > 0) _exit(0);
  return 0;
}

}  // namespace
}  // namespace qel

int main() {
  return qel::Run();
}
