/*
 * Finds the route for a request by scanning a list for the exact method and path, then for the
 * path less one trailing slash, and gives the stock answers for a redirect or a miss.
 */
#include "http/router.h"

#include "http/redirect.h"

namespace qel::http {

void Router::Handle(std::string method, std::string path, Handler handler) {
  Handle(std::move(method), std::move(path), std::move(handler), Options{});
}

void Router::Handle(std::string method, std::string path, Handler handler, Options options) {
  routes_.push_back({std::move(method), std::move(path), std::move(handler),
                     std::move(options.on_loop), std::move(options.body_sink)});
}

const Router::Route* Router::Lookup(std::string_view method, std::string_view path) const {
  // The first match wins, so a route added twice keeps answering with the earlier handler.
  for (const auto& route : routes_)
    if (route.path == path && route.method == method) return &route;
  return nullptr;
}

Router::Match Router::Find(const Request& request) const {
  // These pointers lead into routes_, so adding a route later can leave them dangling.
  if (const Route* route = Lookup(request.method, request.path))
    return {Kind::kHandler, &route->handler, route->on_loop ? &route->on_loop : nullptr,
            route->body_sink ? &route->body_sink : nullptr};
  const std::string& path = request.path;
  // The size check keeps "/" from being cut to an empty path. Only one slash is taken off: "/a//"
  // is looked up as "/a/".
  if (path.size() > 1 && path.back() == '/' &&
      Lookup(request.method, std::string_view(path).substr(0, path.size() - 1)))
    return {Kind::kTrailingSlashRedirect, nullptr};
  return {Kind::kNotFound, nullptr};
}

void NotFound(const Request&, Response& response) {
  response.status = 404;
  response.SetHeader("Content-Type", "text/plain");
  response.body = "404 page not found";
}

void RedirectTrailingSlash(const Request& request, Response& response) {
  // 307 makes the client repeat the same method and body, which 301 does not ensure.
  WriteRedirect(request, TrailingSlashTarget(request), request.method == "GET" ? 301 : 307,
                response);
}

}  // namespace qel::http
