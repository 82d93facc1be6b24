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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <optional>
#include <vector>

#include "cache/manager.h"
#include "codec/jpeg_decoder.h"
#include "config/config.h"
#include "env/dotenv.h"
#include "handlers.h"
#include "http/bearer.h"
#include "http/cors.h"
#include "http/request_log.h"
#include "http/router.h"
#include "http/server.h"
#include "log/service_log.h"
#include "metrics/service_metrics.h"
#include "ops/checks.h"
#include "resource/manager.h"
#include "work/pixel_budget.h"
#ifdef QEL_TEST_ROUTES
#include "test_routes.h"
#endif

namespace qel {
namespace {

constexpr std::chrono::hours kExpiration{1};

constexpr char kUsage[] =
    "usage: qel                 serve (settings from the environment and ./.env)\n"
    "       qel check           check the settings, the upload root, S3 and Redis\n"
    "       qel health [ADDR]   exit 0 when the admin port (ADMIN_ADDR) says ready\n"
    "       qel --help | --version\n";

// A route's forms (see http::Router): what wraps a route wraps each of them,
// so that an answer given on the loop, later through a Reply, off the loop or
// by a body sink is treated alike.
struct Route {
  std::string method;
  std::string path;
  http::Handler handler;
  http::Router::Options options;
};

using Clock = std::chrono::steady_clock;

// What wraps every answer of a route, whichever form gives it: `answered`
// sees each answer before it goes out, with the time the route's work
// began; `failed` (optional) hears of work that threw, which the recovery
// layer then answers.
struct AnswerHooks {
  std::function<void(const http::Request&, http::Response&, Clock::time_point started)> answered;
  std::function<void(Clock::time_point started)> failed;
};

// Runs `work`, telling `hooks` when it throws.
template <typename Work>
auto Watched(const AnswerHooks& hooks, Clock::time_point started, Work&& work) {
  try {
    return work();
  } catch (...) {
    if (hooks.failed) hooks.failed(started);
    throw;
  }
}

// A body sink whose answer passes the hooks; its work begins with the body.
class HookedSink final : public http::BodySink {
 public:
  HookedSink(std::unique_ptr<http::BodySink> inner, std::shared_ptr<const AnswerHooks> hooks,
             const http::Request& request)
      : inner_(std::move(inner)),
        hooks_(std::move(hooks)),
        request_(request),
        started_(Clock::now()) {}
  bool Consume(std::string_view piece) override { return inner_->Consume(piece); }
  void Finish(http::Response& response) override {
    Watched(*hooks_, started_, [&] { inner_->Finish(response); });
    hooks_->answered(request_, response, started_);
  }

 private:
  std::unique_ptr<http::BodySink> inner_;
  std::shared_ptr<const AnswerHooks> hooks_;
  const http::Request& request_;
  const Clock::time_point started_;
};

Route WrapAnswers(Route route, std::shared_ptr<const AnswerHooks> hooks) {
  if (route.handler) {
    route.handler = [inner = std::move(route.handler), hooks](const http::Request& request,
                                                              http::Response& response) {
      const auto started = Clock::now();
      Watched(*hooks, started, [&] { inner(request, response); });
      hooks->answered(request, response, started);
    };
  }
  if (route.options.on_loop) {
    route.options.on_loop = [inner = std::move(route.options.on_loop), hooks](
                                const http::Request& request, http::Response& response,
                                const http::Reply& reply) {
      const auto started = Clock::now();
      http::Reply hooked = [reply, hooks, &request, started](http::Response answer) {
        hooks->answered(request, answer, started);
        reply(std::move(answer));
      };
      const http::LoopOutcome outcome =
          Watched(*hooks, started, [&] { return inner(request, response, hooked); });
      if (outcome == http::LoopOutcome::kAnswered) hooks->answered(request, response, started);
      return outcome;
    };
  }
  if (route.options.body_sink) {
    route.options.body_sink = [inner = std::move(route.options.body_sink), hooks](
                                  const http::Request& request) -> std::unique_ptr<http::BodySink> {
      auto sink = inner(request);
      if (!sink) return sink;
      return std::make_unique<HookedSink>(std::move(sink), hooks, request);
    };
  }
  return route;
}

// Runs `after` on every answer the route makes (not on failures).
Route AfterEachAnswer(Route route,
                      std::function<void(const http::Request&, http::Response&)> after) {
  auto hooks = std::make_shared<AnswerHooks>();
  hooks->answered = [after = std::move(after)](const http::Request& request,
                                               http::Response& response,
                                               Clock::time_point) { after(request, response); };
  return WrapAnswers(std::move(route), std::move(hooks));
}

// Counts the route's answers by status and times them, failures as 500:
// from the handler's start (off the loop), from the loop handler's start
// (through a deferred reply), or from the body's first byte (a sink).
Route Instrument(Route route) {
  auto& service = metrics::Service();
  auto counts = std::make_shared<metrics::RouteMetrics>(service.http_requests,
                                                        service.http_durations, route.path);
  auto hooks = std::make_shared<AnswerHooks>();
  hooks->answered = [counts](const http::Request&, http::Response& response,
                             Clock::time_point started) {
    counts->Record(response.status, Clock::now() - started);
  };
  hooks->failed = [counts](Clock::time_point started) {
    counts->Record(500, Clock::now() - started);
  };
  return WrapAnswers(std::move(route), std::move(hooks));
}

// What the optional settings add around the endpoints: a token for saves,
// CORS for browsers, a Cache-Control for fetched files.
struct EndpointOptions {
  std::string save_token;
  std::string cors_allow_origin;
  std::string get_cache_control;
};

// Saves without the token are answered 401 on the loop, before their body is
// read (what the client still sends is then read and dropped, and the
// connection closed).
Route RequireToken(std::shared_ptr<const http::BearerCheck> check, Route route) {
  if (!check->enabled()) return route;
  route.options.on_loop = [check, inner = std::move(route.options.on_loop)](
                              const http::Request& request, http::Response& response,
                              const http::Reply& reply) {
    if (!check->Allows(request)) {
      metrics::SaveRejected(metrics::SaveRejection::kUnauthorized);
      http::Unauthorized(response);
      return http::LoopOutcome::kAnswered;
    }
    return inner ? inner(request, response, reply) : http::LoopOutcome::kOffLoop;
  };
  return route;
}

void setupLegacyEndpoints(http::Router& router, const std::shared_ptr<resource::Manager>& store,
                          const SaveOptions& save_options, const EndpointOptions& options) {
  auto token = std::make_shared<const http::BearerCheck>(options.save_token);
  auto cors = std::make_shared<const http::CorsPolicy>(options.cors_allow_origin);
  for (LegacyRoute& legacy : LegacyRoutes(store, save_options)) {
    Route route{legacy.method, legacy.path, std::move(legacy.handler), std::move(legacy.options)};
    if (route.path == "/save") route = RequireToken(token, std::move(route));
    if (route.path == "/get" && !options.get_cache_control.empty()) {
      route = AfterEachAnswer(
          std::move(route),
          [value = options.get_cache_control](const http::Request&, http::Response& response) {
            if (response.status == 200) response.SetHeader("Cache-Control", value);
          });
    }
    if (cors->enabled()) {
      route = AfterEachAnswer(std::move(route),
                              [cors](const http::Request& request, http::Response& response) {
                                cors->AddHeaders(request, response);
                              });
    }
    route = Instrument(std::move(route));
    router.Handle(route.method, route.path, std::move(route.handler), std::move(route.options));
  }
  if (cors->enabled()) {
    for (const char* path : {"/save", "/get", "/presign"}) {
      http::Router::Options preflight;
      preflight.on_loop = [cors](const http::Request& request, http::Response& response,
                                 const http::Reply&) {
        cors->AnswerPreflight(request, response);
        return http::LoopOutcome::kAnswered;
      };
      router.Handle("OPTIONS", path, nullptr, std::move(preflight));
    }
  }
}

// The admin port's routes: liveness, readiness and the metrics.
void SetupAdminEndpoints(http::Router& router, const std::shared_ptr<ops::Readiness>& readiness) {
  router.Handle("GET", "/healthz", [](const http::Request&, http::Response& response) {
    response.SetHeader("Content-Type", "text/plain; charset=utf-8");
    response.body = "ok\n";
  });
  router.Handle("GET", "/readyz", [readiness](const http::Request&, http::Response& response) {
    const metrics::ServiceMetrics& m = metrics::Service();
    ops::S3State s3;
    s3.last_upload = m.last_upload.load(std::memory_order_relaxed);
    s3.retrying_since_ms = m.s3_retrying_since_ms.load(std::memory_order_relaxed);
    s3.backlog = m.s3_backlog.load(std::memory_order_relaxed);
    s3.oldest_pending_ms = m.s3_oldest_pending_ms.load(std::memory_order_relaxed);
    s3.spool_waiting = m.spool_waiting.load(std::memory_order_relaxed);
    s3.spool_disk_failing = m.spool_disk_failing.load(std::memory_order_relaxed);
    const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    const auto problems = readiness->Problems(s3, now_ms);
    boost::json::object answer;
    answer["ready"] = problems.empty();
    if (readiness->uses_s3()) {
      // What S3 is doing, ready or not.
      boost::json::object state;
      state["reachable"] = s3.retrying_since_ms == 0;
      if (s3.retrying_since_ms != 0)
        state["retrying_for_seconds"] = (now_ms - s3.retrying_since_ms) / 1000;
      state["backlog"] = s3.backlog;
      state["oldest_pending_seconds"] =
          s3.oldest_pending_ms == 0 ? 0 : (now_ms - s3.oldest_pending_ms) / 1000;
      answer["s3"] = std::move(state);
    }
    if (!problems.empty()) {
      boost::json::array list;
      for (const std::string& p : problems) list.emplace_back(p);
      answer["problems"] = std::move(list);
      response.status = 503;
    }
    response.SetHeader("Content-Type", "application/json");
    response.body = boost::json::serialize(answer);
  });
  router.Handle("GET", "/metrics", [](const http::Request&, http::Response& response) {
    response.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    response.body = metrics::Service().registry.Expose();
  });
}

void LoadDotEnv() {
  (void)env::LoadDotEnv(".env");  // a missing or malformed file changes nothing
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
  LoadDotEnv();
  auto config = LoadSettings(stdout, "problem: ");
  if (!config) return 1;
  std::vector<std::string> problems, notes;
  const bool ok = ops::RunChecks(*config, problems, notes);
  for (const std::string& note : notes) std::printf("ok: %s\n", note.c_str());
  for (const std::string& problem : problems) std::printf("problem: %s\n", problem.c_str());
  return ok ? 0 : 1;
}

int Health(const char* address) {
  std::string where;
  if (address != nullptr) {
    where = address;
  } else {
    LoadDotEnv();
    const char* admin = std::getenv("ADMIN_ADDR");
    if (admin == nullptr || *admin == '\0') {
      std::fprintf(stderr, "qel health: ADMIN_ADDR is not set and no address was given\n");
      return 1;
    }
    where = admin;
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
  log::SetPrefix("[Qel]");
  RaiseDescriptorLimit();
  LoadDotEnv();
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
  if (config.image_pixel_budget > 0)
    save_options.budget = std::make_shared<work::PixelBudget>(config.image_pixel_budget);
  http::ServerOptions server_options;
  server_options.listen_addr = config.listen_addr_text;
  server_options.port = config.listen_addr.port;
  server_options.threads = config.http_threads;
  server_options.write_timeout = config.write_timeout;
  server_options.min_body_rate = config.min_body_rate;
  server_options.min_body_rate_window = std::chrono::seconds(60);
  server_options.max_body_bytes = config.max_body_bytes;
  server_options.read_header_timeout = config.read_header_timeout;
  server_options.idle_timeout = config.idle_timeout;
  server_options.max_connections = config.max_connections;
  server_options.colour_log = http::ShouldColour(1, std::getenv("TERM"));
  server_options.json_log = config.json_access_log;
  const auto shutdown_timeout = config.shutdown_timeout;
#ifdef QEL_TEST_ROUTES
  // Holding request-log lines back shows that every way out writes them.
  if (const char* delay = std::getenv("QEL_TEST_LOG_DELAY_MS"))
    server_options.log_delay = std::chrono::milliseconds(std::atoll(delay));
  // A short window shows the minimum body rate without a minute's wait.
  if (const char* window = std::getenv("QEL_TEST_BODY_RATE_WINDOW_S"))
    server_options.min_body_rate_window = std::chrono::seconds(std::atoll(window));
#endif

  std::shared_ptr<cache::Manager> cache = cache::NewManager(config);
  auto made_store = resource::NewManager(cache, kExpiration, config);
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
    admin_options.listen_addr = config.admin_addr_text;
    admin_options.port = config.admin_addr->port;
    admin_options.threads = 1;
    admin_options.max_connections = 64;
    admin_options.log_fd = admin_log.get();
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
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  auto stop_told = std::make_shared<StopTold>();
  std::thread([&server, &admin, stop_signals, stop_told] {
    int signal = 0;
    while (sigwait(&stop_signals, &signal) != 0) {
    }
    server.Shutdown();
    if (admin) admin->Shutdown();
    {
      std::lock_guard<std::mutex> lock(stop_told->mutex);
      stop_told->done = true;
    }
    stop_told->changed.notify_all();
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
    std::unique_lock<std::mutex> lock(stop_told->mutex);
    if (!stop_told->changed.wait_for(lock, std::chrono::seconds(5),
                                     [&] { return stop_told->done; }))
      _exit(0);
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
  std::fprintf(stderr, "qel: unknown arguments\n%s", kUsage);
  return 2;
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  return qel::Run(argc, argv);
}
