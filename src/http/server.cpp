#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>

#include "http/query.h"
#include "http/recovery.h"
#include "http/request_log.h"
#include "http/url.h"
#include "log/service_log.h"
#include "system_error_text.h"

namespace qel::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr std::size_t kHeaderLimit = 1024 * 1024 + 4096;

// Blocking reads from a connected socket, in the shape Beast's parser reads from.
class SocketReader {
 public:
  explicit SocketReader(int fd) : fd_(fd) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n > 0) {
          ec = {};
          return static_cast<std::size_t>(n);
        }
        if (n == 0) {
          ec = boost::asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
    }
    ec = {};
    return 0;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
};

// Parses one request straight into a Request: fields of any length (up to the
// head limit) and the body in one reserved string.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& request) : request_(request) {}

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, boost::system::error_code&) override {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    request_.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     boost::system::error_code&) override {
    request_.headers.push_back(
        {std::string(name.data(), name.size()), std::string(value.data(), value.size())});
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         boost::system::error_code&) override {
    if (content_length) request_.body.reserve(static_cast<size_t>(*content_length));
  }
  std::size_t on_body_impl(beast::string_view body, boost::system::error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view,
                            boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 boost::system::error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}

  Request& request_;
};

constexpr std::size_t kReadChunk = 16 * 1024;

// The body of a request of known length, read from the socket on demand: first
// what arrived with the head, then straight from the socket.
class SocketBodyReader final : public BodyReader {
 public:
  SocketBodyReader(int fd, beast::flat_buffer& buffer, std::uint64_t length)
      : fd_(fd), buffer_(buffer), length_(length), left_(length) {}

  std::uint64_t length() const override { return length_; }

  Result<std::size_t> Read(char* data, std::size_t size) override {
    if (left_ == 0 || size == 0) return std::size_t{0};
    if (failed_) return Error{"the connection failed while the body was read"};
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
    if (buffer_.size() > 0) {
      std::size_t n = std::min(size, buffer_.size());
      std::memcpy(data, buffer_.data().data(), n);
      buffer_.consume(n);
      left_ -= n;
      return n;
    }
    for (;;) {
      ssize_t n = ::recv(fd_, data, size, 0);
      if (n > 0) {
        left_ -= static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
      }
      if (n < 0 && errno == EINTR) continue;
      failed_ = true;
      return Error{n == 0 ? "the client ended the body early" : SystemErrorText(errno)};
    }
  }

  // Reads and drops the rest; false when the connection failed.
  bool Skip() {
    char sink[16384];
    while (left_ > 0) {
      auto n = Read(sink, sizeof sink);
      if (!n) return false;
    }
    return !failed_;
  }

 private:
  int fd_;
  beast::flat_buffer& buffer_;
  std::uint64_t length_;
  std::uint64_t left_;
  bool failed_ = false;
};

// Reads the whole body into `body`. Reserving takes address space only; the
// size grows with what arrives, so a head announcing a large body costs no
// memory until the body comes. False when the connection failed first.
bool ReadBody(SocketBodyReader& reader, std::string& body) {
  const size_t total = static_cast<size_t>(reader.length());
  body.reserve(total);
  size_t filled = 0;
  while (filled < total) {
    if (filled == body.size()) body.resize(std::min(total, std::max(kReadChunk, 2 * filled)));
    auto n = reader.Read(body.data() + filled, body.size() - filled);
    if (!n) return false;
    filled += *n;
  }
  return true;
}

// Writes every byte of the pieces; returns 0 or the errno of the failure.
int SendAll(int fd, iovec* pieces, int count, int flags = 0) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = pieces;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    size_t sent = static_cast<size_t>(n);
    while (count > 0 && sent >= pieces->iov_len) {
      sent -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + sent;
      pieces->iov_len -= sent;
    }
  }
  return 0;
}

// Sends `length` bytes of `file` from its start; returns 0 or errno. A file
// that ends early is an error too: the head promised `length` bytes.
int SendFile(int fd, int file, std::uint64_t length) {
  off_t offset = 0;
  while (static_cast<std::uint64_t>(offset) < length) {
    size_t chunk = static_cast<size_t>(std::min<std::uint64_t>(length - offset, 1u << 30));
    ssize_t n = ::sendfile(fd, file, &offset, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
  }
  return 0;
}

// "Sun, 20 Dec 2026 20:29:14 GMT", formatted once per second per thread.
std::string_view HttpDate() {
  thread_local std::time_t cached_second = -1;
  thread_local char text[40];
  thread_local size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached_second = now;
  }
  return std::string_view(text, length);
}

void AppendHeaderValue(std::string& out, std::string_view value) {
  // A value never ends the head early: line breaks become blanks.
  size_t start = out.size();
  out.append(value);
  for (size_t i = start; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
}

// Serialises and sends one answer; returns 0 or errno.
int WriteResponse(int fd, unsigned version, bool head_only, const Response& response,
                  bool keep_alive) {
  thread_local std::string head;
  head.clear();
  head.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  head.append(std::to_string(response.status)).append(" ");
  head.append(ReasonPhrase(response.status)).append("\r\n");
  for (const auto& h : response.headers) {
    head.append(h.name).append(": ");
    AppendHeaderValue(head, h.value);
    head.append("\r\n");
  }
  head.append("Date: ").append(HttpDate()).append("\r\n");
  const bool body_allowed =
      !(response.status == 204 || response.status == 304 || response.status / 100 == 1);
  const bool from_file = response.file.valid();
  const std::uint64_t length = from_file ? response.file_size : response.body.size();
  if (body_allowed) head.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
  if (!keep_alive) {
    head.append("Connection: close\r\n");
  } else if (version == 10) {
    head.append("Connection: keep-alive\r\n");
  }
  head.append("\r\n");
  iovec pieces[2];
  pieces[0] = {head.data(), head.size()};
  int count = 1;
  if (from_file && body_allowed && !head_only) {
    if (int err = SendAll(fd, pieces, count, MSG_MORE)) return err;
    return SendFile(fd, response.file.get(), length);
  }
  if (body_allowed && !head_only && !response.body.empty()) {
    pieces[1] = {const_cast<char*>(response.body.data()), response.body.size()};
    count = 2;
  }
  return SendAll(fd, pieces, count);
}

// An answer of the server itself, outside any route; the connection closes after it.
void WritePlain(int fd, unsigned version, int status, std::string_view text) {
  Response response;
  response.status = status;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.body = std::to_string(status) + " " + std::string(ReasonPhrase(status));
  if (!text.empty()) response.body.append(": ").append(text);
  WriteResponse(fd, version, false, response, false);
}

// Reads and drops what the client still sends, briefly, so that closing does
// not reset the connection before the client has read our answer.
void DrainBeforeClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  timeval timeout{0, 300 * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char sink[16384];
  size_t total = 0;
  while (total < (8u << 20)) {
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
}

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

// Splits the request target into decoded path and raw query; false when the
// target is not a valid request URI.
bool ParseTarget(std::string_view target, Request& request) {
  std::string_view path_part = target;
  if (target == "*") {
    request.path = "*";
    return true;
  }
  if (target.empty()) return false;
  if (target.front() != '/') {
    // Absolute form: scheme "://" authority path.
    size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    size_t path_start = target.find_first_of("/?", scheme_end + 3);
    path_part =
        path_start == std::string_view::npos ? std::string_view() : target.substr(path_start);
  }
  size_t question = path_part.find('?');
  if (question != std::string_view::npos) {
    request.has_query = true;
    request.raw_query.assign(path_part.substr(question + 1));
    path_part = path_part.substr(0, question);
  }
  auto decoded = DecodePath(path_part);
  if (!decoded) return false;
  request.path = std::move(*decoded);
  return true;
}

bool IsTemporaryAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EPROTO ||
         err == ENOSR || err == EPERM || err == ETIMEDOUT || err == ENETDOWN ||
         err == EHOSTUNREACH || err == ENETUNREACH || err == EOPNOTSUPP;
}

}  // namespace

Server::Server(ServerOptions options, const Router& router)
    : options_(std::move(options)), router_(router) {}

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
    if (!(fds[0].revents & POLLIN)) {
      if (fds[0].revents & (POLLERR | POLLNVAL)) return Error{where + "listener failed"};
      continue;
    }
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
      if (!IsTemporaryAcceptError(err)) return Error{where + SystemErrorText(err)};
      delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1000ms);
      log::Print("http: accept error: " + where + SystemErrorText(err) + "; retrying in " +
                 std::to_string(delay.count()) + "ms");
      pollfd wake{wake_pipe_[0], POLLIN, 0};
      ::poll(&wake, 1, static_cast<int>(delay.count()));
      continue;
    }
    delay = 0ms;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::list<Connection>::iterator conn;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      conn = connections_.emplace(connections_.end(), fd);
    }
    try {
      std::thread([this, conn] { ServeConnection(conn); }).detach();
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
}

bool Server::WaitForConnections(std::chrono::steady_clock::duration timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return all_done_.wait_for(lock, timeout, [this] { return connections_.empty(); });
}

bool Server::MarkIdle(std::list<Connection>::iterator conn) {
  conn->busy.store(false);
  return !shutting_down_.load();
}

void Server::MarkBusy(std::list<Connection>::iterator conn) {
  conn->busy.store(true);
}

void Server::ServeConnection(std::list<Connection>::iterator self) {
  const int fd = self->fd;
  try {
    ServeRequests(fd, self);
  } catch (const std::exception& e) {
    log::Print(std::string("http: connection dropped: ") + e.what());
  }
  // Closed under the lock so that Shutdown never acts on a reused descriptor.
  std::lock_guard<std::mutex> guard(mutex_);
  ::close(fd);
  connections_.erase(self);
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
  WriteRequestLogLine(options_.log_fd, FormatRequestLogLine(entry, options_.colour_log));
}

bool Server::ShuttingDown() const {
  return shutting_down_.load();
}

void Server::ServeRequests(int fd, std::list<Connection>::iterator self) {
  sockaddr_storage peer{}, local{};
  socklen_t peer_len = sizeof peer, local_len = sizeof local;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  const std::string peer_ip = AddressText(peer, false);
  const std::string write_where =
      "write tcp " + AddressText(local, true) + "->" + AddressText(peer, true) + ": ";
  const auto& parse_errors = bhttp::make_error_code(bhttp::error::end_of_stream).category();

  SocketReader reader(fd);
  beast::flat_buffer buffer;
  buffer.reserve(kReadChunk);  // Beast reads at most the free capacity at a time
  for (;;) {
    if (!MarkIdle(self)) return;
    Request request;
    request.peer_ip = peer_ip;
    RequestParser parser(request);
    parser.header_limit(kHeaderLimit);
    parser.body_limit(options_.max_body_bytes);
    boost::system::error_code ec;
    bhttp::read_header(reader, buffer, parser, ec);
    MarkBusy(self);
    const unsigned version = parser.is_header_done() ? request.version : 11;
    auto refuse = [&](int status, std::string_view text) {
      WritePlain(fd, version, status, text);
      DrainBeforeClose(fd);
    };
    auto too_large = [&] {
      // Answered through the request log like any routed request.
      auto start = std::chrono::steady_clock::now();
      ParseTarget(request.target, request);
      WritePlain(fd, version, 413, "");
      LogRequest(request, 413, start, {});
      DrainBeforeClose(fd);
    };
    if (ec) {
      if (ec.category() != parse_errors) return;  // the connection failed or closed
      if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return;
      if (ec == bhttp::error::header_limit) return refuse(431, "");
      if (ec == bhttp::error::body_limit) return too_large();
      return refuse(400, "");
    }
    if (version / 10 != 1) return refuse(505, "");
    if (version == 11) {
      size_t hosts = 0;
      for (const auto& h : request.headers) hosts += EqualsIgnoreCase(h.name, "Host");
      if (hosts != 1)
        return refuse(400, hosts == 0 ? "missing required Host header" : "too many Host headers");
    }
    if (std::string_view expect = request.HeaderValue("Expect"); !expect.empty()) {
      if (!EqualsIgnoreCase(expect, "100-continue")) return refuse(417, "");
      if (version == 11 && !parser.is_done()) {
        static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        iovec piece{const_cast<char*>(kContinue), sizeof kContinue - 1};
        if (SendAll(fd, &piece, 1) != 0) return;
      }
    }
    if (!ParseTarget(request.target, request)) return refuse(400, "invalid request target");
    if (QueryHasSemicolon(request.raw_query)) {
      log::Print("http: the query of \"" + request.path +
                 "\" contains \";\", which separates nothing; query pieces holding it are ignored");
    }
    Router::Match match = router_.Find(request);
    const bool known_length = !parser.is_done() && !parser.chunked() && parser.content_length();
    SocketBodyReader body_reader(fd, buffer, known_length ? *parser.content_length() : 0);
    if (known_length && match.kind == Router::Kind::kHandler && match.streams_body) {
      request.body_reader = &body_reader;  // the handler reads the body as it arrives
    } else if (known_length) {
      // A body of known length goes straight from the socket into the request.
      if (!ReadBody(body_reader, request.body)) return;
    } else if (!parser.is_done()) {
      bhttp::read(reader, buffer, parser, ec);
      if (ec) {
        if (ec == bhttp::error::body_limit) return too_large();
        if (ec.category() == parse_errors && ec != bhttp::error::partial_message &&
            ec != bhttp::error::end_of_stream)
          return refuse(400, "");
        return;
      }
    }

    const bool head_only = request.method == "HEAD";
    Response response;
    if (match.kind == Router::Kind::kTrailingSlashRedirect) {
      RedirectTrailingSlash(request, response);
      const bool keep_alive = parser.keep_alive() && !ShuttingDown();
      if (WriteResponse(fd, version, head_only, response, keep_alive) != 0 || !keep_alive) return;
      continue;
    }
    auto start = std::chrono::steady_clock::now();
    static const Handler kNotFound = NotFound;
    RunRecovered(match.handler ? *match.handler : kNotFound, request, response);
    // What the handler left of a streamed body is read and dropped, so the
    // next request starts where it should.
    const bool body_intact = request.body_reader == nullptr || body_reader.Skip();
    // Decided after the handler: a shutdown meanwhile closes this connection.
    bool keep_alive = parser.keep_alive() && !ShuttingDown() && body_intact;
    int err = WriteResponse(fd, version, head_only, response, keep_alive);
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
}

}  // namespace qel::http
