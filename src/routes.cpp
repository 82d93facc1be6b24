// Every route of the service, in one place: the public port's table and what
// wraps each of its routes (the save token, Cache-Control, CORS, the
// metrics), and the admin port's routes.

#include "routes.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "http/bearer.h"
#include "http/cors.h"
#include "metrics/service_metrics.h"

namespace qel {
namespace {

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
  bool HoldsBody() const override { return inner_->HoldsBody(); }
  bool Consume(std::string_view piece) override { return inner_->Consume(piece); }
  void FinishLater(http::Completion done) override {
    Watched(*hooks_, started_, [&] {
      inner_->FinishLater(done.Then(
          [hooks = hooks_, &request = request_, started = started_](http::Response& response) {
            hooks->answered(request, response, started);
          }));
    });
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

// The route table, in order, before the wrapping.
std::vector<Route> ServiceRoutes(const std::shared_ptr<resource::Manager>& store,
                                 const SaveOptions& save_options) {
  std::vector<Route> routes;
  routes.push_back({"POST", "/save", nullptr, {}});
  routes.back().options.body_sink = HandleLegacySave(store, save_options);
  routes.push_back({"GET", "/get", HandleGet(store), {}});
  routes.back().options.on_loop = HandleGetOnLoop(store);
  routes.push_back({"GET", "/presign", HandlePresign(store), {}});
  routes.back().options.on_loop = HandlePresignOnLoop(store);
  return routes;
}

}  // namespace

void setupLegacyEndpoints(http::Router& router, const std::shared_ptr<resource::Manager>& store,
                          const SaveOptions& save_options, const EndpointOptions& options) {
  auto token = std::make_shared<const http::BearerCheck>(options.save_token);
  auto cors = std::make_shared<const http::CorsPolicy>(options.cors_allow_origin);
  for (Route& route : ServiceRoutes(store, save_options)) {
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

}  // namespace qel
