#pragma once

// The parts of the server that its connections share. Internal to the
// server: nothing outside src/http/server.cpp and connection.cpp uses it.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "http/request_log.h"
#include "http/router.h"
#include "http/server.h"
#include "http/work_gate.h"
#include "sys/mutex.h"
#include "work/pool.h"

namespace qel::http {

class Connection;

// A connection waiting for a request, as the acceptor sees it.
struct IdleConnection {
  std::weak_ptr<Connection> connection;
  const std::string* peer_ip;  // the connection's own, valid while listed
};

// One event loop: its io_context, the thread that runs it, and the
// connections it holds (touched on that thread only).
struct Loop {
  boost::asio::io_context context{1};
  // Makes the loop's reactor (descriptors of its own) at start-up, where
  // running short of descriptors is an error, rather than at the first
  // connection.
  boost::asio::steady_timer reactor_made_now{context};
  std::thread thread;
  std::unordered_set<Connection*> connections;
  // Those of its connections that wait for a request, by when they began to
  // (ServerCore::idle_order). Read and taken from by the acceptor on the
  // first loop, hence the lock; a connection lists and unlists itself.
  sys::Mutex idle_mutex;
  std::map<std::uint64_t, IdleConnection> idle GUARDED_BY(idle_mutex);
};

// Locks: addresses_mutex is taken before a loop's idle_mutex (a new
// connection from an address past its share closes one of that address's
// idle ones); `mutex` nests with neither.
struct ServerCore {
  ServerCore(ServerOptions opts, const Router& r);

  ServerOptions options;
  const Router& router;
  RequestLogWriter log;
  std::unique_ptr<work::Pool> own_pool;  // when options.pool is null
  std::unique_ptr<WorkGate> pool;        // onto options.pool or own_pool
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<bool> shutting_down{false};
  std::string listen_text;  // as in listener errors: ":5201", "127.0.0.1:8080"

  // Open connections, for the cap, for WaitForConnections and for metrics.
  // The count is atomic; `mutex` is there for the waits on all_done, so that
  // the last connection's notify cannot fall between a waiter's look at the
  // count and its wait.
  sys::Mutex mutex;
  sys::CondVar all_done;
  std::atomic<std::size_t> open{0};

  // Orders the connections' idle periods: taken when an answer begins, and
  // at the accept for a connection's first wait.
  std::atomic<std::uint64_t> idle_order{0};
  // Set while the acceptor is at the cap with a connection in the backlog and
  // nothing idle to close: a connection that becomes idle then calls
  // on_slot_free, so that it can be closed for the one waiting.
  std::atomic<bool> room_wanted{false};

  // Open connections by client address, with max_connections_per_ip.
  sys::Mutex addresses_mutex;
  std::unordered_map<std::string, std::size_t> per_address GUARDED_BY(addresses_mutex);

  // A connection of `loop` from `peer_ip` has ended (called on that loop).
  void Ended(Loop& loop, Connection* connection, const std::string& peer_ip)
      EXCLUDES(addresses_mutex, mutex);
  // Uncounts a connection from `peer_ip` (any thread).
  void AddressClosed(const std::string& peer_ip) EXCLUDES(addresses_mutex);
  // Counts a new connection from `peer_ip`; false when it is past the limit
  // for its address and none of that address's connections could be closed
  // for it (it is then not counted). Any thread.
  bool AdmitAddress(const std::string& peer_ip) EXCLUDES(addresses_mutex);
  // Has the longest-idle connection (of `peer_ip`, when given) closed, on its
  // loop; false when no connection is idle. Any thread.
  bool CloseLongestIdle(const std::string* peer_ip);
  // Lets the acceptor go on once below the cap again (any thread).
  std::function<void()> on_slot_free;
};

}  // namespace qel::http
