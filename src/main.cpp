// Start-up: service log, .env, settings (invalid ones: exit 2), upload root,
// URL cache, store, routes, then HTTP on LISTEN_ADDR (and the admin port on
// ADMIN_ADDR) until the listener fails (exit 1) or SIGTERM / SIGINT ends it
// (exit 0 once the requests in hand are answered, or SHUTDOWN_TIMEOUT seconds
// have passed). `qel check`, `qel health`, `--help` and `--version` do their
// one thing and exit.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cache/manager.h"
#include "codec/cost.h"
#include "codec/jpeg_decoder.h"
#include "config/config.h"
#include "env/dotenv.h"
#include "handlers.h"
#include "http/request_log.h"
#include "http/router.h"
#include "http/server.h"
#include "log/service_log.h"
#include "mem/budget.h"
#include "mem/heap.h"
#include "mem/limits.h"
#include "ops/checks.h"
#include "ops/service_manager.h"
#include "resource/manager.h"
#include "routes.h"
#include "sys/mutex.h"
#include "work/pixel_budget.h"
#ifdef QEL_TEST_ROUTES
#include "test_routes.h"
#endif

namespace qel {
namespace {

constexpr std::chrono::hours kExpiration{1};

// What a stop may take beyond SHUTDOWN_TIMEOUT: the answers to saves that
// ran out of time, then the signal thread and the admin port ending.
constexpr std::chrono::seconds kStopMargin{15};

constexpr char kUsage[] =
    "usage: qel                 serve (settings from the environment and ./.env)\n"
    "       qel check           check the settings, the upload root, S3 and Redis\n"
    "       qel health [ADDR]   exit 0 when the admin port (ADMIN_ADDR) says ready\n"
    "       qel --help | --version\n";

// Loads ./.env. A file that cannot be read or parsed is ignored whole, as
// if it were missing; what went wrong (file and line number, never the
// line's text) comes back, so that the operator hears why every setting of
// the file fell back. A missing file is no problem.
std::optional<std::string> LoadDotEnv() {
  Status loaded = env::LoadDotEnv(".env");
  if (loaded || loaded.error().IsNotFound()) return std::nullopt;
  return loaded.error().message + " (the whole file is ignored)";
}

// Settings as start-up reads them; invalid ones are printed, one a line.
std::optional<config::Config> LoadSettings(std::FILE* out, const char* lead) {
  auto loaded = config::LoadFromEnvironment();
  if (loaded) return std::move(*loaded);
  std::string_view rest = loaded.error().message;
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    std::fprintf(out, "%s%.*s\n", lead, static_cast<int>(rest.substr(0, eol).size()), rest.data());
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
  }
  return std::nullopt;
}

int Check() {
  const std::optional<std::string> dotenv = LoadDotEnv();
  if (dotenv) std::printf("problem: %s\n", dotenv->c_str());
  auto config = LoadSettings(stdout, "problem: ");
  if (!config) return 1;
  std::vector<std::string> problems, notes;
  const bool ok = ops::RunChecks(*config, problems, notes) && !dotenv;
  for (const std::string& note : notes) std::printf("ok: %s\n", note.c_str());
  for (const std::string& problem : problems) std::printf("problem: %s\n", problem.c_str());
  return ok ? 0 : 1;
}

int Health(const char* address) {
  std::string where;
  if (address != nullptr) {
    where = address;
  } else {
    (void)LoadDotEnv();  // serving reports a bad file; the probe only needs ADMIN_ADDR
    const config::Variables vars = config::ProcessVariables();
    const auto admin = vars.find("ADMIN_ADDR");
    if (admin == vars.end() || admin->second.empty()) {
      std::fprintf(stderr, "qel health: ADMIN_ADDR is not set and no address was given\n");
      return 1;
    }
    where = admin->second;
  }
  if (!config::ParseListenAddress(where)) {
    std::fprintf(stderr, "qel health: %s is not HOST:PORT, :PORT or [V6]:PORT\n", where.c_str());
    return 2;
  }
  int status = 0;
  if (ops::ProbeReady(where, status)) return 0;
  if (status == 0)
    std::fprintf(stderr, "qel health: no answer from %s\n", where.c_str());
  else
    std::fprintf(stderr, "qel health: /readyz answered %d\n", status);
  return 1;
}

// Lifts the soft limit on open descriptors to the hard one: each connection
// takes one, and the default soft limit (1024) is far below what the event
// loops can hold.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

int Serve() {
  // Before any other thread starts: each would take an arena of its own.
  (void)mem::LimitArenas(mem::ArenasFor(std::thread::hardware_concurrency()));
  log::SetPrefix("[Qel]");
  RaiseDescriptorLimit();
  if (const std::optional<std::string> dotenv = LoadDotEnv()) log::Print(*dotenv);
  auto loaded = LoadSettings(stderr, "qel: ");
  if (!loaded) return 2;
  const config::Config config = std::move(*loaded);
  if (!config.UsesS3()) {
    if (Status root = ops::PrepareUploadRoot(config.upload_path); !root) {
      std::fprintf(stderr, "qel: %s\n", root.error().message.c_str());
      return 2;
    }
  }

  // Signals are taken by one thread with sigwait; block them everywhere else.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  SaveOptions save_options;
  save_options.resize.max_pixels = config.max_image_pixels;
  save_options.resize.max_jpeg_scans = static_cast<std::int64_t>(config.jpeg_max_scans);
  save_options.resize.banded_jpeg = config.jpeg_banded_decode;
  if (config.jpeg_banded_decode) {
    if (const Status& fits = codec::CheckBandedJpegDecode(); !fits) {
      log::Print(fits.error().message + "; libjpeg-turbo decodes every JPEG by itself");
      save_options.resize.banded_jpeg = false;
    }
  }
  // Unset (0), the budget follows the control group's memory limit.
  const std::uint64_t memory_budget = config.memory_budget > 0
                                          ? config.memory_budget
                                          : mem::DefaultBudgetBytes(mem::CgroupMemoryLimit());
  auto memory = std::make_shared<mem::Budget>(memory_budget);
  save_options.resize.memory = memory.get();
  if (config.image_pixel_budget > 0) {
    // Image work is counted in bytes; IMAGE_PIXEL_BUDGET caps it further at
    // a raster's bytes for that many pixels.
    const std::uint64_t pixel_cap =
        static_cast<std::uint64_t>(config.image_pixel_budget) * codec::kRasterBytesPerPixel;
    save_options.budget = std::make_shared<work::PixelBudget>(
        static_cast<std::int64_t>(std::min(memory_budget, pixel_cap)));
  }
  // Gives back to the system what a burst freed, once the service is idle.
  mem::IdleTrimmer trimmer;
  http::ServerOptions server_options;
  server_options.listen_addr = config.listen_addr;
  server_options.threads = config.http_threads;
  // One I/O pool for the process: the handlers and sinks, and the S3 store's
  // transfers and uploads, so that threads stay bounded whatever the load.
  work::Pool::ConfigureIo(static_cast<std::size_t>(config.io_threads),
                          static_cast<std::size_t>(config.io_queue));
  server_options.pool = &work::Pool::Io();
  // Bodies held in memory until stored (saves to S3) are admitted from the
  // same budget before they are read.
  server_options.memory = memory.get();
  server_options.write_timeout = config.write_timeout;
  server_options.min_body_rate = config.min_body_rate;
  server_options.max_body_bytes = config.max_body_bytes;
  server_options.read_header_timeout = config.read_header_timeout;
  server_options.idle_timeout = config.idle_timeout;
  server_options.max_connections = config.max_connections;
  server_options.max_connections_per_ip = config.max_connections_per_ip;
  server_options.colour_log =
      http::ShouldColour(1, config.terminal.empty() ? nullptr : config.terminal.c_str());
  server_options.json_log = config.json_access_log;
  const auto shutdown_timeout = config.shutdown_timeout;
#ifdef QEL_TEST_ROUTES
  // Holding request-log lines back shows that every way out writes them.
  if (config.test_log_delay_ms > 0)
    server_options.log_delay = std::chrono::milliseconds(config.test_log_delay_ms);
  // A short window shows the minimum body rate without a minute's wait.
  if (config.test_body_rate_window.count() > 0)
    server_options.min_body_rate_window = config.test_body_rate_window;
#endif

  std::shared_ptr<cache::Manager> cache = cache::NewManager(config);
  auto made_store = resource::NewManager(cache, kExpiration, config, memory);
  if (!made_store) {
    // A store that cannot be set up (unreadable S3 credentials, say) stops
    // start-up before anything listens.
    log::Print("store set-up failed: " + made_store.error().message);
    // A spool held by another instance is a setting to change, like an
    // invalid one.
    return made_store.error().code == ErrorCode::kRefused ? 2 : 1;
  }
  std::shared_ptr<resource::Manager> store = std::move(*made_store);

  http::Router router;
  if (config.ServesEndpoints())
    setupLegacyEndpoints(router, store, save_options,
                         {config.save_token, config.cors_allow_origin, config.get_cache_control});
#ifdef QEL_TEST_ROUTES
  SetupTestEndpoints(router);
#endif

  // The admin port: its own router, so that the public routes and their
  // not-found answers stay as they are, and no request log.
  std::unique_ptr<http::Router> admin_router;
  std::unique_ptr<http::Server> admin;
  UniqueFd admin_log;
  if (config.admin_addr) {
    std::shared_ptr<const s3::ClientConfig> s3;
    if (config.UsesS3()) {
      auto loaded_s3 =
          s3::LoadClientConfig(s3::Environment(config.s3_environment), config.aws_region_name);
      if (!loaded_s3) {
        log::Print("store set-up failed: " + loaded_s3.error().message);
        return 1;
      }
      s3 = std::make_shared<const s3::ClientConfig>(std::move(*loaded_s3));
    }
    admin_router = std::make_unique<http::Router>();
    SetupAdminEndpoints(*admin_router, std::make_shared<ops::Readiness>(config, s3));
    admin_log = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    http::ServerOptions admin_options;
    admin_options.listen_addr = *config.admin_addr;
    admin_options.threads = 1;
    // Its own few threads: a busy I/O pool leaves /metrics and /readyz answering.
    admin_options.pool_threads = 2;
    admin_options.pool_queue = 64;
    admin_options.max_connections = 64;
    admin_options.log_fd = admin_log.get();
    // The service's request counts are of the public port alone.
    admin_options.count_unrouted = false;
    admin = std::make_unique<http::Server>(admin_options, *admin_router);
  }

  http::Server server(server_options, router);
  if (Status listening = server.Listen(); !listening) {
    log::Print(listening.error().message);
    return 1;
  }
  std::thread admin_thread;
  if (admin) {
    if (Status listening = admin->Listen(); !listening) {
      log::Print("admin port: " + listening.error().message);
      return 1;
    }
    admin_thread = std::thread([&admin] {
      if (Status served = admin->Serve(); !served)
        log::Print("admin port: " + served.error().message);
    });
  }
  // The signal thread uses the servers until it has told them to stop, so
  // they must outlive that: the end of this function waits for it. What the
  // two threads share lives as long as either holds it.
  struct StopTold {
    sys::Mutex mutex;
    sys::CondVar changed;
    bool done GUARDED_BY(mutex) = false;
  };
  auto stop_told = std::make_shared<StopTold>();
  // A service manager gives a stop its own fixed time; tell it how long this
  // one may take (the shutdown deadline, and the few seconds of ending after it).
  const ops::ServiceManager manager(config.notify_socket);
  const auto stop_time =
      std::chrono::duration_cast<std::chrono::microseconds>(shutdown_timeout + kStopMargin);
  std::thread([&server, &admin, stop_signals, stop_told, manager, stop_time] {
    int signal = 0;
    while (sigwait(&stop_signals, &signal) != 0) {
    }
    if (Status told = manager.Stopping(stop_time); !told) log::Print(told.error().message);
    server.Shutdown();
    if (admin) admin->Shutdown();
    {
      sys::MutexLock lock(stop_told->mutex);
      stop_told->done = true;
    }
    stop_told->changed.NotifyAll();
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
  {
    // Serving ends only once the signal thread has told the server to stop;
    // it may still be telling the rest (the loops, the admin port).
    sys::MutexLock lock(stop_told->mutex);
    const auto told_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!stop_told->done) {
      if (!stop_told->changed.WaitUntil(stop_told->mutex, told_by)) break;
    }
    if (!stop_told->done) _exit(0);
  }
  if (admin) {
    admin->Shutdown();
    admin_thread.join();
    if (!admin->WaitForConnections(std::chrono::seconds(1))) _exit(0);
  }
  return 0;
}

int Run(int argc, char** argv) {
  if (argc <= 1) return Serve();
  const std::string_view command = argv[1];
  if (argc == 2 && (command == "--help" || command == "-h")) {
    std::printf(
        "%s\nQel keeps files under caller-chosen paths: POST /save, GET /get, GET "
        "/presign on LISTEN_ADDR.\n\nSettings (environment variables; ./.env fills in "
        "unset ones; sizes take KiB/MiB/GiB, durations are seconds or take s/m/h):\n%s",
        kUsage, config::SettingsHelp().c_str());
    return 0;
  }
  if (argc == 2 && command == "--version") {
    std::fputs(ops::VersionText().c_str(), stdout);
    return 0;
  }
  if (argc == 2 && command == "check") return Check();
  if ((argc == 2 || argc == 3) && command == "health") return Health(argc == 3 ? argv[2] : nullptr);
  // Name what was not understood: the command itself, or the first argument
  // past what the command takes.
  const bool known = command == "--help" || command == "-h" || command == "--version" ||
                     command == "check" || command == "health";
  if (!known) {
    std::fprintf(stderr, "qel: unknown argument \"%s\"\n%s", argv[1], kUsage);
  } else {
    const int extra = command == "health" ? 3 : 2;
    std::fprintf(stderr, "qel: unexpected argument \"%s\" after \"%s\"\n%s", argv[extra], argv[1],
                 kUsage);
  }
  return 2;
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  return qel::Run(argc, argv);
}
