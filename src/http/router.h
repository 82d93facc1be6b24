#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace qel::http {

// Routes by method and exact, percent-decoded path: no cleaning, no case
// folding. A path that misses a route of its method only by one trailing "/"
// gets a redirect; everything else the not-found answer (never 405).
class Router {
 public:
  enum class Kind { kHandler, kTrailingSlashRedirect, kNotFound };
  struct Match {
    Kind kind;
    const Handler* handler;                // set for kHandler
    const LoopHandler* on_loop = nullptr;        // tried first on the loop, when set
    const BodySinkFactory* body_sink = nullptr;  // takes the body, when set
  };

  struct Options {
    // Tried on the event loop first; `handler` runs on a worker thread only
    // when this answers kOffLoop. Unset: `handler` always runs off the loop.
    LoopHandler on_loop;
    // When set, the route takes its body through a sink made by this (after
    // `on_loop`, if any, answered kOffLoop) and `handler` is not used.
    // Otherwise a body is read and dropped before the handler runs.
    BodySinkFactory body_sink;
  };

  void Handle(std::string method, std::string path, Handler handler);
  void Handle(std::string method, std::string path, Handler handler, Options options);
  Match Find(const Request& request) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
    LoopHandler on_loop;
    BodySinkFactory body_sink;
  };
  const Route* Lookup(std::string_view method, std::string_view path) const;

  std::vector<Route> routes_;
};

// 404 "404 page not found" as text/plain.
void NotFound(const Request& request, Response& response);

// The redirect answer for kTrailingSlashRedirect: 301 for GET, 307 otherwise.
void RedirectTrailingSlash(const Request& request, Response& response);

}  // namespace qel::http
