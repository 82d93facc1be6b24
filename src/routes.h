#pragma once

#include <memory>
#include <string>

#include "handlers.h"
#include "http/router.h"
#include "ops/checks.h"
#include "resource/manager.h"

namespace qel {

// One route in the forms the router takes (see http::Router): what wraps a
// route wraps each of them, so that an answer given on the loop, later
// through a Reply, off the loop or by a body sink is treated alike.
struct Route {
  std::string method;
  std::string path;
  http::Handler handler;
  http::Router::Options options;
};

// What the optional settings add around the endpoints: a token for saves,
// CORS for browsers, a Cache-Control for fetched files.
struct EndpointOptions {
  std::string save_token;
  std::string cors_allow_origin;
  std::string get_cache_control;
};

// The public port's routes: POST /save, GET /get and GET /presign, each with
// its loop form, then the OPTIONS preflights when CORS is on. Every answer of
// the three is counted and timed in the metrics under its route.
void setupLegacyEndpoints(http::Router& router, const std::shared_ptr<resource::Manager>& store,
                          const SaveOptions& save_options, const EndpointOptions& options);

// The admin port's routes: liveness (/healthz), readiness (/readyz) and the
// metrics (/metrics).
void SetupAdminEndpoints(http::Router& router, const std::shared_ptr<ops::Readiness>& readiness);

}  // namespace qel
