#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "http/request_log.h"
#include "http/router.h"
#include "mem/budget.h"
#include "sys/result.h"
#include "work/pool.h"

namespace qel::http {

struct ServerOptions {
  // Where to listen (all local addresses when its host is empty).
  config::ListenAddress listen_addr =
      config::ParseListenAddress(config::defaults::listen_addr).value();
  // Event loops (threads that hold connections); 0: one per core.
  unsigned threads = 0;
  // An answer that makes no progress for this long is given up and its
  // connection closed.
  std::chrono::seconds write_timeout = config::defaults::write_timeout;
  // A body must arrive at this many bytes a second at least, averaged over
  // `min_body_rate_window`; 0: no minimum.
  std::uint64_t min_body_rate = config::defaults::min_body_rate;
  std::chrono::seconds min_body_rate_window{60};
  std::uint64_t max_body_bytes = config::defaults::max_body_bytes;
  // A request head must be complete this long after its first byte (and a new
  // connection's first head this long after the accept); a body may pause
  // this long between two pieces.
  std::chrono::seconds read_header_timeout = config::defaults::read_header_timeout;
  // An idle keep-alive connection is closed after this long.
  std::chrono::seconds idle_timeout = config::defaults::idle_timeout;
  // Connections served at once. At the cap, a new connection is admitted by
  // closing the connection that has waited longest for a request (idle
  // between requests, or open without a first byte yet); when none waits,
  // new ones wait in the listen backlog until one ends. 0: as
  // MAX_CONNECTIONS's default, from the descriptor limit.
  std::size_t max_connections = 0;
  // Connections from one client address at once; 0: no limit. A new one past
  // it is admitted by closing that address's longest-idle connection, or
  // closed at once when all of that address's connections are busy.
  std::size_t max_connections_per_ip = 0;
  bool colour_log = false;  // ANSI colours in the request log
  bool json_log = false;    // the request log as one JSON object a line
  int log_fd = 1;           // request log
  // Answers no route gave (unknown paths, redirects, parser refusals) are
  // counted in the service metrics under route="other".
  bool count_unrouted = true;
  // Request-log lines are written in batches at most this far apart.
  std::chrono::milliseconds log_delay{2};
  // Where handlers that may block, body sinks and streams run: `pool`
  // (shared with others, e.g. the process's I/O pool; it must outlive the
  // server), or when null a pool of the server's own with `pool_threads`
  // threads and at most `pool_queue` tasks waiting (0: no bound). A request
  // whose handler finds the queue full is answered 503 {"error":"busy"}
  // with Retry-After.
  work::Pool* pool = nullptr;
  // Where a body that a sink keeps in memory (BodySink::HoldsBody) takes its
  // bytes from before it is read: while the budget has no room the
  // connection reads nothing more of it (the client's bytes wait in the
  // socket), at most the body's pause and rate time-outs. Null: not counted.
  // It must outlive the server.
  mem::Budget* memory = nullptr;
  std::size_t pool_threads = work::Pool::kIoThreads;
  std::size_t pool_queue = work::Pool::kIoQueue;
};

class Connection;
struct ServerCore;

// A plain-HTTP/1.x server on event loops: one loop (a thread running an
// io_context) per core or `threads`, each holding many connections with
// non-blocking sockets; a connection is a small state machine (idle, head,
// body, handling, writing) with one deadline at a time. Loops never block:
// the not-found answer, redirects and routes' loop handlers run on the loop
// that read the request; handlers that may block run on a bounded pool
// (ServerOptions::pool) and hand their answer back, or are answered 503 when
// its queue is full. An idle, slowly sending or slowly reading connection
// costs memory only, never a thread.
//
// Answers bodies whole with Content-Length. Heads over 1 MiB + 4 KiB get
// 431, malformed requests 400, bodies over max_body_bytes 413, a
// Transfer-Encoding that does not end in chunked 400; each closes the
// connection. Connections that are slow to send a head, pause in a body or
// send it too slowly, stay idle too long, or take no part of an answer for
// write_timeout are closed. Bodies that no handler takes are read and
// dropped as they arrive.
class Server {
 public:
  Server(ServerOptions options, const Router& router);
  ~Server();  // stops the loops and joins them
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener at listen_addr.
  Status Listen();

  // Starts the loops and accepts until Shutdown() or a listener failure
  // (returned as an Error); the loops go on serving the connections in hand
  // until the server is destroyed. Temporary accept failures are logged and
  // retried with back-off.
  Status Serve();

  // Stops accepting and closes idle connections; busy ones close after the
  // answer in hand. Safe to call from any thread, once or more.
  void Shutdown();

  // Waits until every connection has ended; false on timeout.
  bool WaitForConnections(std::chrono::steady_clock::duration timeout);

  // Writes out the request-log lines of every request answered so far, and
  // the service log's lines. The request log is written in batches a few
  // milliseconds apart, and at destruction; call this before ending the
  // process without destroying the server.
  void FlushLog();

  // The address the listener is bound to, as "HOST:PORT" (after Listen).
  std::string bound_address() const;
  std::size_t open_connections() const;
  std::size_t loops() const;

 private:
  struct Listener;
  // Starts the next accept (on the first loop), unless at the cap or closed.
  void Accept();
  // Ends accepting with `outcome`, which Serve then returns.
  void Finish(Status outcome);

  std::unique_ptr<ServerCore> core_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace qel::http
