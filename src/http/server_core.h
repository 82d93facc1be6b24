#pragma once

// The parts of the server that its connections share. Internal to the
// server: nothing outside src/http/server.cpp and connection.cpp uses it.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "http/request_log.h"
#include "http/router.h"
#include "http/server.h"
#include "http/work_pool.h"

namespace qel::http {

class Connection;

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
};

struct ServerCore {
  ServerCore(ServerOptions opts, const Router& r);

  ServerOptions options;
  const Router& router;
  RequestLogWriter log;
  std::unique_ptr<WorkPool> pool;
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<bool> shutting_down{false};
  std::string listen_text;  // as in listener errors: ":5201", "127.0.0.1:8080"

  // Open connections, for the cap, for WaitForConnections and for metrics.
  std::mutex mutex;
  std::condition_variable all_done;
  std::atomic<std::size_t> open{0};

  // A connection of `loop` has ended (called on that loop).
  void Ended(Loop& loop, Connection* connection);
  // Lets the acceptor go on once below the cap again (any thread).
  std::function<void()> on_slot_free;
};

}  // namespace qel::http
