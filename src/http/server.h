#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "http/request_log.h"
#include "http/router.h"
#include "sys/result.h"

namespace qel::http {

// Largest accepted body limit: a larger setting is taken as this one.
inline constexpr std::uint64_t kMaxBodyBytesCeiling = std::uint64_t{64} << 30;

struct ServerOptions {
  // Where to listen: ":PORT" (all local addresses), "HOST:PORT" or
  // "[V6]:PORT", HOST being a numeric address. Empty: ":" and `port`.
  std::string listen_addr;
  std::uint16_t port = 5201;
  // Event loops (threads that hold connections); 0: one per core.
  unsigned threads = 0;
  // An answer that makes no progress for this long is given up and its
  // connection closed.
  std::chrono::seconds write_timeout{60};
  // A body must arrive at this many bytes a second at least, averaged over
  // `min_body_rate_window`; 0: no minimum.
  std::uint64_t min_body_rate = 4096;
  std::chrono::seconds min_body_rate_window{60};
  std::uint64_t max_body_bytes = 536870912;
  // A request head must be complete this long after its first byte (and a new
  // connection's first head this long after the accept); a body may pause
  // this long between two pieces.
  std::chrono::seconds read_header_timeout{60};
  // An idle keep-alive connection is closed after this long.
  std::chrono::seconds idle_timeout{120};
  // Connections served at once; further ones wait in the listen backlog.
  std::size_t max_connections = 10000;
  bool colour_log = false;  // ANSI colours in the request log
  int log_fd = 1;           // request log
  // Request-log lines are written in batches at most this far apart.
  std::chrono::milliseconds log_delay{2};
};

// A plain-HTTP/1.x server: one thread per accepted connection, requests of a
// connection in turn, persistent connections. Answers bodies whole with
// Content-Length. Heads over 1 MiB + 4 KiB get 431, malformed requests 400,
// bodies over max_body_bytes 413; each closes the connection. Connections
// that are slow to send a head, stall in a body or stay idle too long are
// closed without an answer. Bodies that no handler reads are read and dropped
// as they arrive.
class Server {
 public:
  Server(ServerOptions options, const Router& router);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener on all local addresses.
  Status Listen();

  // Accepts until Shutdown() or a listener failure (returned as an Error).
  // Temporary accept failures are logged and retried with back-off.
  Status Serve();

  // Stops accepting and closes idle connections; busy ones close after the
  // answer in hand. Safe to call from any thread, once or more.
  void Shutdown();

  // Waits until every connection thread has ended; false on timeout.
  bool WaitForConnections(std::chrono::steady_clock::duration timeout);

  // Writes out the request-log lines of every request answered so far. The
  // log is written in batches a few milliseconds apart, and at destruction;
  // call this before ending the process without destroying the server.
  void FlushLog();

 private:
  // Busy from a request's head to its answer; idle connections are closed at
  // shutdown, busy ones after their answer.
  struct Connection {
    explicit Connection(int descriptor) : fd(descriptor) {}
    const int fd;
    std::atomic<bool> busy{true};
  };
  using ConnectionRef = std::list<Connection>::iterator;

  void ServeConnection(ConnectionRef self, std::chrono::steady_clock::time_point accepted);
  void ServeRequests(ConnectionRef self, std::chrono::steady_clock::time_point accepted);
  // Waits for a free connection slot; false when the server shuts down first.
  bool WaitForSlot();
  bool ShuttingDown() const;
  void LogRequest(const Request& request, int status, std::chrono::steady_clock::time_point start,
                  std::vector<std::string> errors);
  // Marks the connection idle; false when the server is shutting down.
  bool MarkIdle(ConnectionRef conn);
  void MarkBusy(ConnectionRef conn);

  ServerOptions options_;
  const Router& router_;
  RequestLogWriter log_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};

  std::mutex mutex_;
  std::condition_variable all_done_;
  std::condition_variable slot_free_;
  std::list<Connection> connections_;
  std::atomic<bool> shutting_down_{false};
};

}  // namespace qel::http
