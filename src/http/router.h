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
    bool streams_body = false;             // the handler reads Request::body_reader
    const LoopHandler* on_loop = nullptr;  // tried first on the loop, when set
  };

  struct Options {
    // A body is left for the handler to read through Request::body_reader
    // (otherwise it arrives whole in `body`).
    bool streams_body = false;
    // Tried on the event loop first; `handler` runs on a worker thread only
    // when this answers kOffLoop. Unset: `handler` always runs off the loop.
    LoopHandler on_loop;
  };

  void Handle(std::string method, std::string path, Handler handler, bool streams_body = false);
  void Handle(std::string method, std::string path, Handler handler, Options options);
  Match Find(const Request& request) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
    bool streams_body;
    LoopHandler on_loop;
  };
  const Route* Lookup(std::string_view method, std::string_view path) const;

  std::vector<Route> routes_;
};

// 404 "404 page not found" as text/plain.
void NotFound(const Request& request, Response& response);

// The redirect answer for kTrailingSlashRedirect: 301 for GET, 307 otherwise.
void RedirectTrailingSlash(const Request& request, Response& response);

}  // namespace qel::http
