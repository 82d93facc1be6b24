/*
 * Runs a redis-server child for tests and reports it as up only once it has answered a PING. Start
 * retries StartOnce on a new port when the chosen one was taken; StartOnce writes the config,
 * launches the child and polls it. A non-null process_ is what running() means, so each failed
 * start must go through Stop, which also saves the output that Start searches for the reason. The
 * scratch directory outlives individual starts, which keeps a Unix socket's path the same across
 * restarts.
 */
#include "support/redis_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qel::testing {
namespace {

std::string MakeScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/qel-redis-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

// A config value in redis.conf's quoting.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Quotes and backslashes get a backslash in front: a"b\c becomes "a\"b\\c".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string FindProgram(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // Shells read an empty PATH entry as the current directory; here it is skipped.
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

RedisServer::RedisServer(RedisServerOptions options) : options_(std::move(options)) {
  dir_ = MakeScratchDir();
  if (options_.unix_socket) {
    // port_ stays 0 in this mode, and "port 0" in the config turns Redis's TCP listener off.
    socket_path_ = dir_ + "/redis.sock";
  } else {
    port_ = options_.port > 0 ? options_.port : FreeLoopbackPort();
  }
  // The result is not kept: callers learn of a failed start from running().
  Start();
}

RedisServer::~RedisServer() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

bool RedisServer::Start() {
  if (process_) return true;
  for (int attempt = 0;; ++attempt) {
    if (StartOnce()) {
      started_once_ = true;
      return true;
    }
    // Between choosing the port and binding it, another test's process may
    // have taken it; a restart keeps the port its clients know.
    const bool taken = last_output_.find("Address already in use") != std::string::npos;
    // A retry needs a port that was picked here and that no client has been given yet. Attempts
    // count from 0, so at most five starts are made.
    if (!taken || started_once_ || options_.port > 0 || !socket_path_.empty() || attempt >= 4)
      return false;
    port_ = FreeLoopbackPort();
  }
}

bool RedisServer::StartOnce() {
  const std::string binary = FindProgram("redis-server");
  if (dir_.empty() || binary.empty()) return false;

  // The password goes into a file only the owner reads, not onto a command line.
  const std::string config = dir_ + "/redis.conf";
  {
    // Rewritten at each start, since a retry may have changed port_.
    std::ofstream out(config, std::ios::trunc);
    out << "port " << port_ << "\n"
        << "bind 127.0.0.1\n"
        << "protected-mode no\n"
        << "daemonize no\n"
        << "save \"\"\n"
        << "appendonly no\n"
        << "dir " << Quoted(dir_) << "\n";
    if (!socket_path_.empty())
      out << "unixsocket " << Quoted(socket_path_) << "\nunixsocketperm 700\n";
    if (!options_.password.empty()) out << "requirepass " << Quoted(options_.password) << "\n";
  }
  std::filesystem::permissions(
      config, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  std::map<std::string, std::string> env;
  // Apart from PATH the child gets an empty environment.
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{binary, config}, env, dir_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Leaves the loop as soon as the child exits, for instance after a failed bind, without waiting
  // out the ten seconds.
  while (process_->started() && process_->Running()) {
    // A listener of another process on the port must not pass for ours.
    if ((!socket_path_.empty() || ListensOn(process_->pid(), port_)) && Answers()) return true;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Resets process_, so that running() turns false, and fills last_output_ for Start.
  Stop();
  return false;
}

void RedisServer::Stop() {
  if (!process_) return;
  process_->Stop(SIGTERM, std::chrono::seconds(10));
  // Must come before the reset: destroying the ChildProcess deletes the files that hold its
  // output.
  last_output_ = process_->Stdout() + process_->Stderr();
  process_.reset();  // SIGKILL by PID if it is still there
}

std::string RedisServer::address() const {
  return socket_path_.empty() ? "127.0.0.1:" + std::to_string(port_) : socket_path_;
}

std::string RedisServer::Output() const {
  return process_ ? process_->Stdout() + process_->Stderr() : last_output_;
}

// One PING over a fresh connection: "+PONG", or "-NOAUTH" behind a password.
bool RedisServer::Answers() const {
  int fd;
  if (socket_path_.empty()) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      if (fd >= 0) ::close(fd);
      return false;
    }
  } else {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; the zeroed struct supplies the
    // terminator.
    std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof(addr.sun_path) - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      if (fd >= 0) ::close(fd);
      return false;
    }
  }
  bool answered = false;
  static constexpr char kPing[] = "PING\r\n";
  // The size less one leaves out the string's terminating zero, so 6 bytes are sent. MSG_NOSIGNAL
  // turns a closed connection into an error instead of a SIGPIPE that would end the test.
  if (::send(fd, kPing, sizeof(kPing) - 1, MSG_NOSIGNAL) == sizeof(kPing) - 1) {
    pollfd p{fd, POLLIN, 0};
    char reply[64] = {};
    // Waits up to one second, so a server that accepts but stays silent can't block the caller for
    // good.
    if (::poll(&p, 1, 1000) == 1 && ::recv(fd, reply, sizeof(reply) - 1, 0) > 0) {
      answered = std::strncmp(reply, "+PONG", 5) == 0 || std::strncmp(reply, "-NOAUTH", 7) == 0;
    }
  }
  ::close(fd);
  return answered;
}

}  // namespace qel::testing
