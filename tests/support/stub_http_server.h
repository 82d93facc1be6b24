#pragma once

// A scriptable HTTP/1.1 server on 127.0.0.1, run in-process on its own
// threads, for tests that need a peer to answer in a chosen way: credential
// endpoints (STS, container, instance metadata), faults for retry tests.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qel::testing {

struct StubRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(const std::string& name) const;  // case-insensitive, "" when absent
};

struct StubResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Fault injection: announce the full Content-Length but close after this
  // many body bytes (-1: send it all).
  long break_after = -1;
  // Never answer: keep the connection open without writing anything.
  bool hang = false;
};

// Serves until destroyed. The handler runs on the connection's thread, so it
// must be safe for concurrent calls. Every request is recorded.
class StubHttpServer {
 public:
  using Handler = std::function<StubResponse(const StubRequest&)>;
  explicit StubHttpServer(Handler handler);
  ~StubHttpServer();

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"
  std::vector<StubRequest> requests() const;
  size_t request_count() const;

 private:
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<StubRequest> requests_;
  std::vector<std::thread> connections_;
  std::vector<int> open_fds_;
};

// Answers the n-th request with answers[n] (the last one repeats).
StubHttpServer::Handler Scripted(std::vector<StubResponse> answers);

}  // namespace qel::testing
