#pragma once

// A loopback TCP forwarder in front of a peer, for outage drills: open, it
// passes bytes both ways; refusing, nothing listens on its port (connections
// are refused, and the port stays the gate's) and the connections it carried
// are reset; holding answers, it
// passes requests on but keeps the peer's answers back until opened again.
// Listens on a free port of 127.0.0.1 from construction to destruction.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace qel::testing {

class TcpGate {
 public:
  enum class Mode { kOpen, kRefuse, kHoldAnswers };

  explicit TcpGate(int upstream_port);
  ~TcpGate();
  TcpGate(const TcpGate&) = delete;
  TcpGate& operator=(const TcpGate&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"
  // False when the port could not be listened on again (it stays refusing).
  bool Set(Mode mode);
  // Bytes passed from the peer to the gate's clients so far.
  std::uint64_t answer_bytes() const { return answer_bytes_.load(); }

 private:
  struct Link;
  int Bind();
  bool Listen();
  void AcceptLoop();
  void Pump(Link* link, bool answers);

  const int upstream_port_;
  int port_ = 0;
  std::atomic<int> listen_fd_{-1};
  std::atomic<std::uint64_t> answer_bytes_{0};
  int held_fd_ = -1;  // bound, not listening, while refusing
  std::mutex mutex_;
  std::condition_variable changed_;
  Mode mode_ = Mode::kOpen;
  bool stopping_ = false;
  std::list<Link> links_;
  std::thread acceptor_;
};

}  // namespace qel::testing
