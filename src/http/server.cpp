#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "http/query.h"
#include "http/recovery.h"
#include "http/request_log.h"
#include "http/request_reader.h"
#include "http/response_writer.h"
#include "http/socket_io.h"
#include "log/service_log.h"
#include "sys/system_error_text.h"

namespace qel::http {
namespace {

std::string AddressText(const sockaddr_storage& addr, bool with_port) {
  char ip[INET6_ADDRSTRLEN] = "";
  unsigned port = 0;
  bool v6 = false;
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    port = ntohs(a.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    port = ntohs(a.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], ip, sizeof ip);
    } else {
      inet_ntop(AF_INET6, &a.sin6_addr, ip, sizeof ip);
      v6 = true;
    }
  }
  if (!with_port) return ip;
  std::string text = v6 ? "[" + std::string(ip) + "]" : std::string(ip);
  return text + ":" + std::to_string(port);
}

bool IsTemporaryAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EPROTO ||
         err == ENOSR || err == EPERM || err == ETIMEDOUT || err == ENETDOWN ||
         err == EHOSTUNREACH || err == ENETUNREACH || err == EOPNOTSUPP;
}

}  // namespace

Server::Server(ServerOptions options, const Router& router)
    : options_(std::move(options)), router_(router), log_(options_.log_fd, options_.log_delay) {}

Server::~Server() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_pipe_)
    if (fd >= 0) ::close(fd);
}

Status Server::Listen() {
  const std::string where = "listen tcp :" + std::to_string(options_.port) + ": ";
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
    return Error{where + SystemErrorText(errno)};
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1, zero = 0;
  if (fd >= 0) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(options_.port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int err = errno;
      ::close(fd);
      if (err != EAFNOSUPPORT && err != EADDRNOTAVAIL)
        return Error{where + "bind: " + SystemErrorText(err)};
      fd = -1;
    }
  }
  if (fd < 0) {  // no IPv6 on this host
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Error{where + "socket: " + SystemErrorText(errno)};
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(options_.port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int err = errno;
      ::close(fd);
      return Error{where + "bind: " + SystemErrorText(err)};
    }
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return Error{where + "listen: " + SystemErrorText(err)};
  }
  listen_fd_ = fd;
  return Status::Ok();
}

Status Server::Serve() {
  using namespace std::chrono_literals;
  std::chrono::milliseconds delay = 0ms;
  const std::string where = "accept tcp :" + std::to_string(options_.port) + ": ";
  for (;;) {
    // At the cap, further connections wait in the backlog until one ends.
    if (!WaitForSlot()) {
      ::close(listen_fd_);
      listen_fd_ = -1;
      return Status::Ok();
    }
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Error{where + "poll: " + SystemErrorText(errno)};
    }
    if (fds[1].revents) {
      // Refuse new connections from now on instead of leaving them in the backlog.
      ::close(listen_fd_);
      listen_fd_ = -1;
      return Status::Ok();
    }
    if (fds[0].revents == 0) continue;
    // A broken listener may report only POLLHUP or POLLERR: accept tells why.
    const bool broken = (fds[0].revents & POLLIN) == 0;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) {
        if (broken) return Error{where + "listener failed"};
        continue;
      }
      if (!IsTemporaryAcceptError(err)) return Error{where + SystemErrorText(err)};
      delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1000ms);
      log::Print("http: accept error: " + where + SystemErrorText(err) + "; retrying in " +
                 std::to_string(delay.count()) + "ms");
      pollfd wake{wake_pipe_[0], POLLIN, 0};
      ::poll(&wake, 1, static_cast<int>(delay.count()));
      continue;
    }
    delay = 0ms;
    const auto accepted = std::chrono::steady_clock::now();
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ConnectionRef conn;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      conn = connections_.emplace(connections_.end(), fd);
    }
    try {
      std::thread([this, conn, accepted] { ServeConnection(conn, accepted); }).detach();
    } catch (const std::system_error& e) {
      log::Print(std::string("http: cannot start a connection thread: ") + e.what());
      std::lock_guard<std::mutex> guard(mutex_);
      connections_.erase(conn);
      ::close(fd);
    }
  }
}

void Server::Shutdown() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!shutting_down_.exchange(true)) {
    char byte = 1;
    if (::write(wake_pipe_[1], &byte, 1) < 0) {
      // The pipe is non-blocking; a full pipe already wakes the loop.
    }
  }
  // A connection marks itself idle before it looks at the flag, and the flag
  // is set before the marks are read here, so each idle connection either
  // sees the flag or is shut down here (or both).
  for (auto& conn : connections_)
    if (!conn.busy.load()) ::shutdown(conn.fd, SHUT_RDWR);
  slot_free_.notify_all();
}

bool Server::WaitForSlot() {
  std::unique_lock<std::mutex> lock(mutex_);
  slot_free_.wait(lock, [this] {
    return connections_.size() < options_.max_connections || shutting_down_.load();
  });
  return !shutting_down_.load();
}

bool Server::WaitForConnections(std::chrono::steady_clock::duration timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return all_done_.wait_for(lock, timeout, [this] { return connections_.empty(); });
}

bool Server::MarkIdle(ConnectionRef conn) {
  conn->busy.store(false);
  return !shutting_down_.load();
}

void Server::MarkBusy(ConnectionRef conn) {
  conn->busy.store(true);
}

void Server::ServeConnection(ConnectionRef self, std::chrono::steady_clock::time_point accepted) {
  const int fd = self->fd;
  try {
    ServeRequests(self, accepted);
  } catch (const std::exception& e) {
    log::Print(std::string("http: connection dropped: ") + e.what());
  }
  // Closed under the lock so that Shutdown never acts on a reused descriptor.
  std::lock_guard<std::mutex> guard(mutex_);
  ::close(fd);
  connections_.erase(self);
  slot_free_.notify_one();
  if (connections_.empty()) all_done_.notify_all();
}

void Server::LogRequest(const Request& request, int status,
                        std::chrono::steady_clock::time_point start,
                        std::vector<std::string> errors) {
  RequestLogEntry entry{std::chrono::system_clock::now(),
                        status,
                        std::chrono::steady_clock::now() - start,
                        request.peer_ip,
                        request.method,
                        request.path,
                        request.raw_query,
                        request.has_query,
                        std::move(errors)};
  log_.Append(FormatRequestLogLine(entry, options_.colour_log));
}

void Server::FlushLog() {
  log_.Flush();
}

bool Server::ShuttingDown() const {
  return shutting_down_.load();
}

void Server::ServeRequests(ConnectionRef self, std::chrono::steady_clock::time_point accepted) {
  const int fd = self->fd;
  sockaddr_storage peer{}, local{};
  socklen_t peer_len = sizeof peer, local_len = sizeof local;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  const std::string peer_ip = AddressText(peer, false);
  const std::string write_where =
      "write tcp " + AddressText(local, true) + "->" + AddressText(peer, true) + ": ";

  ReadLimits limits;
  limits.body_bytes = options_.max_body_bytes;
  limits.head_timeout = options_.read_header_timeout;
  limits.stall_timeout = options_.read_header_timeout;
  SocketSource source(fd);
  RequestReader reader(source, limits);
  // A new connection's first head must be in within the head time of the
  // accept; later ones may wait idle first.
  Clock::time_point first_byte_by = accepted + options_.read_header_timeout;
  Clock::time_point head_by = first_byte_by;

  for (;;) {
    if (!MarkIdle(self)) return;
    Request request;
    request.peer_ip = peer_ip;
    request.socket_fd = fd;
    ReadOutcome head = reader.ReadHead(request, first_byte_by, head_by);
    MarkBusy(self);
    const auto start = Clock::now();
    auto refuse = [&](const ReadOutcome& refusal) {
      WritePlain(fd, reader.version(), refusal.status, refusal.text);
      if (refusal.logged) LogRequest(request, refusal.status, start, {});
      DrainBeforeClose(fd);
    };
    if (head.kind == ReadOutcome::Kind::kClosed) return;
    if (head.kind == ReadOutcome::Kind::kRefused) return refuse(head);
    if (reader.expects_continue() && WriteContinue(fd) != 0) return;
    if (QueryHasSemicolon(request.raw_query)) {
      log::Print("http: the query of \"" + request.path +
                 "\" contains \";\", which separates nothing; query pieces holding it are ignored");
    }

    // Only a route that reads its body gets it; every other body is read and
    // dropped as it arrives, so it costs no memory.
    const Router::Match match = router_.Find(request);
    const bool reads_body = match.kind == Router::Kind::kHandler && match.streams_body;
    if (reader.has_known_length_body()) {
      if (reads_body) {
        request.body_reader = &reader.known_length_body();
      } else if (!reader.SkipKnownLengthBody()) {
        return;
      }
    } else if (reader.has_chunked_body()) {
      ReadOutcome body = reader.ReadChunkedBody(/*keep=*/reads_body);
      if (body.kind == ReadOutcome::Kind::kClosed) return;
      if (body.kind == ReadOutcome::Kind::kRefused) return refuse(body);
    }

    const bool head_only = request.method == "HEAD";
    Response response;
    if (match.kind == Router::Kind::kTrailingSlashRedirect) {
      RedirectTrailingSlash(request, response);
      const bool keep_alive = reader.keep_alive() && !ShuttingDown();
      if (WriteResponse(fd, reader.version(), head_only, response, keep_alive) != 0 || !keep_alive)
        return;
    } else {
      static const Handler kNotFound = NotFound;
      RunRecovered(match.handler ? *match.handler : kNotFound, request, response);
      // What the handler left of a streamed body is read and dropped, so the
      // next request starts where it should.
      const bool body_intact = request.body_reader == nullptr || reader.SkipKnownLengthBody();
      // Decided after the handler: a shutdown meanwhile closes this connection.
      bool keep_alive = reader.keep_alive() && !ShuttingDown() && body_intact;
      const int err = WriteResponse(fd, reader.version(), head_only, response, keep_alive);
      std::vector<std::string> errors;
      if (err != 0) {
        if (err == EPIPE || err == ECONNRESET) {  // the client went away
          std::string text = write_where + SystemErrorText(err);
          ReportBrokenConnection(request, text);
          errors.push_back(std::move(text));
        }
        keep_alive = false;
      }
      LogRequest(request, response.status, start, std::move(errors));
      if (!keep_alive) return;
    }
    first_byte_by = Clock::now() + options_.idle_timeout;
    head_by = Clock::time_point::max();
  }
}

}  // namespace qel::http
