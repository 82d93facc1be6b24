/*
 * Runs the service binary as a child process and talks HTTP to it over loopback sockets. Building
 * a Service settles the port, records it in current_port and starts the process with its output
 * going to two files in /tmp; WaitReady should succeed before the first request. Connection and
 * Exchange take their port from current_port, so requests go to the Service built last. The log
 * methods read the output files while the process runs, and the destructor deletes them. The other
 * helpers supply temporary folders, request text and test bytes.
 */
#include "integration/service.h"

#include <boost/json.hpp>

#include "support/base64.h"
#include "support/http_wire.h"
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace qel::testing {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The casts matter: tolower is undefined for a negative char other than EOF.
bool IEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

int current_port = 0;

int ConnectOnce(int port = current_port) {
  return wire::ConnectLoopback(port);
}

}  // namespace

// mkdtemp writes the final name over the X's, hence the writable array. On failure path_ stays
// empty and the destructor deletes nothing.
TempDir::TempDir() {
  char tmpl[] = "/tmp/qel-it-XXXXXX";
  if (::mkdtemp(tmpl)) path_ = tmpl;
}

TempDir::~TempDir() {
  if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
}

// The path is put between single quotes in a shell command, so it must not hold one itself.
// Missing parent folders are made first.
void TempDir::WriteFile(const std::string& relative, const std::string& bytes) const {
  std::string full = path_ + "/" + relative;
  std::system(("mkdir -p \"$(dirname '" + full + "')\"").c_str());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::optional<std::string> TempDir::ReadFile(const std::string& relative) const {
  std::ifstream in(path_ + "/" + relative, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Base64Encode(std::string_view bytes) {
  return Base64(bytes);
}

// Starts from nothing rather than from the environment of the test process, so stray settings
// there do not reach the service. The caller's entries go in last and win.
std::map<std::string, std::string> BaseEnv(std::map<std::string, std::string> extra) {
  std::map<std::string, std::string> env;
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) env[keep] = v;
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

int ServicePort() {
  return current_port;
}

Service::Service(ServiceOptions options) : options_(std::move(options)) {
  if (auto listen = options_.env.find("LISTEN_ADDR"); listen != options_.env.end()) {
    port_ = std::atoi(listen->second.substr(listen->second.rfind(':') + 1).c_str());
  } else {
    port_ = FreeLoopbackPort();
    port_chosen_here_ = true;
    options_.env["LISTEN_ADDR"] = "127.0.0.1:" + std::to_string(port_);
  }
  current_port = port_;
  if (options_.binary.empty()) options_.binary = QEL_BINARY;
  if (options_.workdir.empty()) options_.workdir = "/tmp";
  static int counter = 0;
  std::string stem = "/tmp/qel-it-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  out_path_ = stem + ".out";
  err_path_ = stem + ".err";
  Spawn();
}

void Service::Spawn() {
  std::vector<std::string> env_strings;
  for (auto& [k, v] : options_.env) env_strings.push_back(k + "=" + v);
  std::string binary = options_.binary;

  status_ = -1;
  pid_ = ::fork();
  if (pid_ == 0) {
    // Truncated at each start, so after a restart WaitReady does not find the bind error of the
    // previous process.
    int out = ::open(out_path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    int err = ::open(err_path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The binary is started after this, so a relative path to it counts from workdir.
    if (::chdir(options_.workdir.c_str()) != 0) _exit(126);
    if (options_.max_open_files > 0) {
      rlimit limit{static_cast<rlim_t>(options_.max_open_files),
                   static_cast<rlim_t>(options_.max_open_files)};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    char* argv[] = {binary.data(), nullptr};
    ::execve(binary.c_str(), argv, envp.data());
    // Reached if execve fails. _exit skips the exit handlers and buffered output copied from the
    // test process.
    _exit(127);
  }
}

Service::~Service() {
  // Once a child has been collected its pid may belong to another process, so it must not be
  // signalled.
  if (pid_ > 0 && status_ == -1) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(out_path_.c_str());
  ::unlink(err_path_.c_str());
}

bool Service::WaitReady(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int restarts = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // A death by signal maps to 128 plus its number, so SIGKILL gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Between choosing the port and binding it, another test's process
      // may have taken it.
      if (port_chosen_here_ && restarts < 5 &&
          Stderr().find("bind: address already in use") != std::string::npos) {
        ++restarts;
        port_ = FreeLoopbackPort();
        current_port = port_;
        // Spawn reads the address from options_.env, so it has to change first. Restarts share the
        // one deadline.
        options_.env["LISTEN_ADDR"] = "127.0.0.1:" + std::to_string(port_);
        Spawn();
        continue;
      }
      return false;
    }
    if (ListensOn(pid_, port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Returns -1 if the process still runs at the deadline. The result is kept in status_ because a
// child can be collected just once.
int Service::Wait(std::chrono::milliseconds timeout) {
  if (status_ != -1) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

// On a timeout the process is left running and -1 is returned; the destructor then kills it.
int Service::Stop(int signal, std::chrono::milliseconds timeout) {
  if (status_ != -1) return status_;
  ::kill(pid_, signal);
  return Wait(timeout);
}

std::string Service::Stdout() const {
  return Slurp(out_path_);
}
std::string Service::Stderr() const {
  return Slurp(err_path_);
}

// At the deadline it returns what is there even if lines are missing, so the caller has to check
// the text.
std::string Service::WaitForStdoutLines(size_t count, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string text;
  for (;;) {
    text = Stdout();
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    if (lines >= count || std::chrono::steady_clock::now() >= deadline) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The first match wins. A missing header and an empty one both give an empty string; HasHeader
// tells them apart.
std::string HttpResponse::Header(const std::string& name) const {
  for (auto& [k, v] : headers)
    if (IEquals(k, name)) return v;
  return "";
}

bool HttpResponse::HasHeader(const std::string& name) const {
  for (auto& [k, v] : headers)
    if (IEquals(k, name)) return true;
  return false;
}

Connection::Connection() : fd_(ConnectOnce()) {}
Connection::~Connection() {
  Close();
}

void Connection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Connection::Abort() {
  if (fd_ < 0) return;
  // Linger switched on with zero seconds makes close reset the connection instead of ending it in
  // order.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

bool Connection::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // The kernel may take part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE, which would by default end the test process.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool Connection::Fill(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  buffered_.append(buf, static_cast<size_t>(n));
  return true;
}

// Bytes past the end of a sized answer stay in buffered_ for the next Read, which lets one
// connection carry several exchanges. The timeout holds for each wait, not for the whole answer.
std::optional<HttpResponse> Connection::Read(bool head_only) {
  const auto timeout = std::chrono::seconds(30);
  size_t end;
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos)
    if (!Fill(timeout)) return std::nullopt;
  HttpResponse r;
  std::string head = buffered_.substr(0, end);
  buffered_.erase(0, end + 4);
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  r.status_line = line;
  // "HTTP/1.1 " takes nine characters, so the code sits at 9 to 11 and the line needs at least 12.
  if (line.size() >= 12) r.status = std::atoi(line.substr(9, 3).c_str());
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  // These answers end with their head. Waiting for a body would block or take bytes of the next
  // answer.
  if (head_only || r.status == 204 || r.status == 304 || r.status / 100 == 1) return r;
  if (r.HasHeader("Content-Length")) {
    size_t length = std::stoull(r.Header("Content-Length"));
    while (buffered_.size() < length)
      if (!Fill(timeout)) return std::nullopt;
    r.body = buffered_.substr(0, length);
    buffered_.erase(0, length);
  } else {
    // With no length given, the body runs until the server closes or a wait times out.
    while (Fill(timeout)) {
    }
    r.body = std::move(buffered_);
    buffered_.clear();
  }
  return r;
}

// Data that arrives counts as still open and is dropped, so the expected answer has to be read
// first.
bool Connection::PeerClosed(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[4096];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  return n <= 0;
}

std::optional<HttpResponse> Exchange(const std::string& raw_request, bool head_only) {
  Connection c;
  if (!c.ok() || !c.Send(raw_request)) return std::nullopt;
  return c.Read(head_only);
}

std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// Each line in extra_headers must end with \r\n, because Content-Length follows it directly.
std::string Post(const std::string& target, const std::string& body,
                 const std::string& extra_headers) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
         extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The same size and seed give the same bytes, so a test can rebuild what it expects. The
// arithmetic wraps at 32 bits and the top byte is used. Seed 0 starts x at 1; the first step gives
// 1015568748, whose top byte is 60.
std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

std::string UrlOf(const HttpResponse& r) {
  boost::system::error_code ec;
  auto value = boost::json::parse(r.body, ec);
  // The type is checked first because as_string throws for a value that is no string.
  if (ec || !value.is_string()) return "";
  return std::string(value.as_string());
}

}  // namespace qel::testing
