/*
 * Answers browsers' cross-origin checks from one configured origin, sent unchanged whatever Origin
 * the request carries; a disabled policy adds no headers.
 */
#include "http/cors.h"

namespace qel::http {

void CorsPolicy::AddHeaders(const Request&, Response& response) const {
  if (!enabled()) return;
  response.SetHeader("Access-Control-Allow-Origin", allow_origin_);
  if (allow_origin_ != "*") response.SetHeader("Vary", "Origin");
  // Without this list, browsers hide ETag, Content-Range and the like from cross-origin scripts.
  response.SetHeader("Access-Control-Expose-Headers",
                     "ETag, Last-Modified, Content-Range, Accept-Ranges, Content-Length");
}

// An OPTIONS request lacking either header is not a preflight.
bool CorsPolicy::IsPreflight(const Request& request) {
  return request.method == "OPTIONS" && !request.HeaderValue("Origin").empty() &&
         !request.HeaderValue("Access-Control-Request-Method").empty();
}

void CorsPolicy::AnswerPreflight(const Request& request, Response& response) const {
  response.status = 204;
  response.body.clear();
  // Disabled still means an empty 204, but without permission headers the browser withholds the
  // real request.
  if (!enabled()) return;
  response.SetHeader("Access-Control-Allow-Origin", allow_origin_);
  if (allow_origin_ != "*") response.SetHeader("Vary", "Origin");
  response.SetHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  response.SetHeader("Access-Control-Allow-Headers",
                     "Authorization, Content-Type, Range, If-None-Match, If-Modified-Since, "
                     "If-Range");
  // Browsers may reuse this answer for 600 seconds, so policy changes can take ten minutes to
  // show.
  response.SetHeader("Access-Control-Max-Age", "600");
  (void)request;
}

}  // namespace qel::http
