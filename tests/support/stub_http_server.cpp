/*
 * An acceptor thread hands each accepted connection to a thread of its own, which loops over the
 * requests sent on it: read the head and body, record the request, ask the handler, write the
 * answer. The handler's answer also decides whether the connection is reused, cut short or left
 * silent. One mutex guards the recorded requests, the connection threads and the open descriptors;
 * a separate atomic flag tells the loops to stop. Shutdown depends on order: the acceptor ends
 * first, then open sockets are shut down, then their threads are joined.
 */
#include "support/stub_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "support/http_wire.h"

namespace qel::testing {
namespace {

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      // Keeps the status line well formed for codes not listed: 418 goes out as "HTTP/1.1 418
      // Status".
      return "Status";
  }
}

bool EqualsIgnoreCase(const std::string& a, const char* b) {
  return ::strcasecmp(a.c_str(), b) == 0;
}

// Looks for the token anywhere in the value, so "Keep-Alive, Upgrade" matches "keep-alive". Only
// the value is lowered; the token must be given in lower case.
bool HasToken(const std::string& value, const char* token) {
  std::string lower = value;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  return lower.find(token) != std::string::npos;
}

// Tests presence, not value: a header set to an empty string still counts.
bool HasHeader(const wire::Headers& headers, const char* name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return EqualsIgnoreCase(header.first, name); });
}

}  // namespace

std::string StubRequest::Header(const std::string& name) const {
  return wire::FindHeader(headers, name);
}

// On failure no acceptor starts and port() stays 0.
StubHttpServer::StubHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port; getsockname below writes the chosen one back into
  // addr.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  // Started last, since the loop reads listen_fd_ from its own thread.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

StubHttpServer::~StubHttpServer() {
  stopping_ = true;
  // Once the acceptor is gone, no connection can be added behind the steps below.
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Wakes every connection thread blocked in a read, including hanging
    // answers; each then closes its own descriptor.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    connections.swap(connections_);
  }
  // Joined without the lock, because Serve takes mutex_ on its way out and would otherwise
  // deadlock with this join.
  for (auto& thread : connections) thread.join();
}

std::string StubHttpServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<StubRequest> StubHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t StubHttpServer::request_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

void StubHttpServer::AcceptLoop() {
  while (!stopping_) {
    pollfd waiting{listen_fd_, POLLIN, 0};
    // The 20 ms timeout bounds how long an idle acceptor takes to notice stopping_.
    if (::poll(&waiting, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Held until the thread is stored, so Serve cannot remove fd before it is listed. Finished
    // threads stay in connections_ until the destructor joins them.
    std::lock_guard<std::mutex> lock(mutex_);
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

void StubHttpServer::Serve(int fd) {
  wire::Reader reader(fd);
  while (!stopping_) {
    std::optional<std::string> head_text = reader.ReadHead();
    if (!head_text) break;
    wire::Head head = wire::ParseHead(*head_text);

    StubRequest request;
    const std::string& line = head.start_line;
    size_t first_space = line.find(' ');
    size_t second_space = line.find(' ', first_space + 1);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, giving the six-character target
    // "/a?b=1". A line with fewer than two spaces ends the connection unrecorded.
    if (first_space == std::string::npos || second_space == std::string::npos) break;
    request.method = line.substr(0, first_space);
    request.target = line.substr(first_space + 1, second_space - first_space - 1);
    const std::string version = line.substr(second_space + 1);
    request.headers = std::move(head.headers);

    const std::string connection = request.Header("Connection");
    // HTTP/1.1 persists unless told to close; other versions persist only on request.
    bool keep_alive =
        version == "HTTP/1.1" ? !HasToken(connection, "close") : HasToken(connection, "keep-alive");

    const bool chunked = HasToken(request.Header("Transfer-Encoding"), "chunked");
    const std::string length_text = request.Header("Content-Length");
    const size_t length = length_text.empty() ? 0 : std::strtoul(length_text.c_str(), nullptr, 10);
    // A client that sent this Expect may hold its body back until the interim answer arrives, so
    // it goes out before the body is read.
    if ((chunked || length > 0) && HasToken(request.Header("Expect"), "100-continue")) {
      if (!wire::WriteAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) break;
    }
    // The body is consumed even if the handler ignores it, so that the next ReadHead starts at the
    // next request. Chunked coding takes precedence over a length.
    bool body_ok =
        chunked ? reader.ReadChunked(&request.body) : reader.ReadExact(length, &request.body);
    if (!body_ok) break;

    {
      // Recorded before the handler runs, so hanging or throwing answers count too. The lock ends
      // with this block, leaving the handler free to call requests() or request_count().
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }
    StubResponse response;
    try {
      response = handler_(request);
    } catch (...) {
      // An exception leaving the thread would terminate the process; the client gets a 500
      // instead.
      response = StubResponse{500, {}, "stub handler threw"};
    }

    if (response.hang) {
      // Say nothing; read and drop whatever comes until the peer or the
      // destructor closes the connection.
      std::string ignored;
      reader.ReadToEnd(&ignored);
      break;
    }

    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                      ReasonPhrase(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    const bool no_body = request.method == "HEAD" || response.status == 204 ||
                         response.status == 304 || response.status < 200;
    // A handler that sets its own framing header keeps it, and the body is sent exactly as given.
    // A HEAD answer still announces the length of the body it leaves out.
    if (!HasHeader(response.headers, "Content-Length") &&
        !HasHeader(response.headers, "Transfer-Encoding") && response.status >= 200 &&
        response.status != 204 && response.status != 304) {
      out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    }
    // With break_after 3 and a 10-byte body, the client is promised 10 bytes, gets 3 and then sees
    // the connection end. A value of 10 or more sends the whole body normally.
    const bool breaking = response.break_after >= 0 &&
                          static_cast<size_t>(response.break_after) < response.body.size();
    // Not announced on a deliberate break, so the early end comes without warning.
    if (!keep_alive && !breaking) out += "Connection: close\r\n";
    out += "\r\n";
    if (!no_body) {
      out.append(response.body, 0,
                 breaking ? static_cast<size_t>(response.break_after) : std::string::npos);
    }
    if (!wire::WriteAll(fd, out) || breaking || !keep_alive) break;
  }

  // Unlisting and closing under one lock keeps the destructor from shutting down a descriptor
  // number that has already been closed and reused.
  std::lock_guard<std::mutex> lock(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

StubHttpServer::Handler Scripted(std::vector<StubResponse> answers) {
  // Shared by all copies of the handler and atomic across connection threads, so numbering runs
  // over the whole server, not per connection.
  auto next = std::make_shared<std::atomic<size_t>>(0);
  return [answers = std::move(answers), next](const StubRequest&) {
    const size_t n = next->fetch_add(1);
    // With three answers, successive requests get indexes 0, 1, 2, 2, and so on.
    return answers[std::min(n, answers.size() - 1)];
  };
}

}  // namespace qel::testing
