#include "support/tcp_gate.h"

#include "support/http_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <utility>

namespace qel::testing {

struct TcpGate::Link {
  int client = -1;
  int upstream = -1;
  std::thread to_upstream, to_client;
};

namespace {

// Closes with a reset rather than a clean end.
void Reset(int fd) {
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

TcpGate::TcpGate(int upstream_port) : upstream_port_(upstream_port) {
  if (!Listen()) return;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TcpGate::~TcpGate() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (Link& link : links_) {
      ::shutdown(link.client, SHUT_RDWR);
      ::shutdown(link.upstream, SHUT_RDWR);
    }
  }
  changed_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  for (Link& link : links_) {
    if (link.to_upstream.joinable()) link.to_upstream.join();
    if (link.to_client.joinable()) link.to_client.join();
    ::close(link.client);
    ::close(link.upstream);
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (held_fd_ >= 0) ::close(held_fd_);
}

std::string TcpGate::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// A socket bound to port_ (any free port when 0), sharing it with the
// gate's other sockets, or -1.
int TcpGate::Bind() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    ::close(fd);
    return -1;
  }
  port_ = ntohs(addr.sin_port);
  return fd;
}

bool TcpGate::Listen() {
  // While refusing, the port stays bound (nobody else may take it) but
  // nothing listens; opening listens on that same socket.
  int fd = held_fd_ >= 0 ? std::exchange(held_fd_, -1) : Bind();
  if (fd < 0) return false;
  if (::listen(fd, 64) != 0) {
    held_fd_ = fd;
    return false;
  }
  listen_fd_ = fd;
  return true;
}

bool TcpGate::Set(Mode mode) {
  std::lock_guard lock(mutex_);
  bool listening = true;
  if (mode == Mode::kRefuse && mode_ != Mode::kRefuse) {
    // The acceptor may be inside poll() on this socket, which keeps it alive
    // (and listening, bound to the port) after close until the poll returns.
    // Shutting it down first stops the listening at once and wakes the poll.
    // A bound socket that does not listen holds the port first, so that
    // no other program's listener can take it and answer in the gate's place.
    held_fd_ = Bind();
    const int fd = listen_fd_.exchange(-1);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    for (Link& link : links_) {
      Reset(link.client);
      Reset(link.upstream);
    }
  } else if (mode != Mode::kRefuse && mode_ == Mode::kRefuse) {
    listening = Listen();
  }
  mode_ = mode;
  changed_.notify_all();
  return listening;
}

void TcpGate::AcceptLoop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    const int listening = listen_fd_;
    if (listening < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pollfd ready{listening, POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0) continue;
    int client = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int upstream = wire::ConnectLoopback(upstream_port_);
    std::lock_guard lock(mutex_);
    if (upstream < 0 || stopping_ || mode_ == Mode::kRefuse) {
      Reset(client);
      ::close(client);
      if (upstream >= 0) ::close(upstream);
      continue;
    }
    Link& link = links_.emplace_back();
    link.client = client;
    link.upstream = upstream;
    link.to_upstream = std::thread([this, &link] { Pump(&link, false); });
    link.to_client = std::thread([this, &link] { Pump(&link, true); });
  }
}

void TcpGate::Pump(Link* link, bool answers) {
  const int from = answers ? link->upstream : link->client;
  const int to = answers ? link->client : link->upstream;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n <= 0) break;
    if (answers) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || mode_ != Mode::kHoldAnswers; });
      if (stopping_ || mode_ == Mode::kRefuse) break;
    }
    ssize_t sent = 0;
    while (sent < n) {
      ssize_t w = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
      if (w <= 0) break;
      sent += w;
    }
    if (answers) answer_bytes_ += static_cast<std::uint64_t>(sent);
    if (sent < n) break;
  }
  ::shutdown(to, SHUT_WR);
}

}  // namespace qel::testing
