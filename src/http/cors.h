#pragma once

#include <string>
#include <string_view>

#include "http/message.h"

namespace qel::http {

// Cross-origin answers for browsers, from CORS_ALLOW_ORIGIN: "*" (any page
// may read the answers, without credentials) or one origin
// ("https://example.org"). Unset, nothing is added and OPTIONS stays
// unrouted. Immutable once made; thread-safe.
class CorsPolicy {
 public:
  explicit CorsPolicy(std::string allow_origin) : allow_origin_(std::move(allow_origin)) {}
  bool enabled() const { return !allow_origin_.empty(); }

  // Adds the headers of an ordinary answer: Access-Control-Allow-Origin (and
  // Vary: Origin for a single origin, so caches keep answers for other
  // origins apart) and Access-Control-Expose-Headers for the validators and
  // ranges that scripts may read.
  void AddHeaders(const Request& request, Response& response) const;

  // True for a preflight: OPTIONS with Origin and Access-Control-Request-Method.
  static bool IsPreflight(const Request& request);

  // Answers a preflight: 204 with the allowed origin, methods (GET, POST,
  // OPTIONS), request headers (Authorization, Content-Type, Range,
  // If-None-Match, If-Modified-Since, If-Range) and a max age of 10 minutes.
  void AnswerPreflight(const Request& request, Response& response) const;

 private:
  std::string allow_origin_;
};

}  // namespace qel::http
