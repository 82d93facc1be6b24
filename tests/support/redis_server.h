#pragma once

// A real redis-server (Debian's) for tests: a child process on a free
// loopback port, or on a Unix-domain socket only, with its files in a scratch
// directory and nothing persisted. Stopped by its own PID with this object.

#include <memory>
#include <string>

#include "support/process.h"

namespace qel::testing {

struct RedisServerOptions {
  // Listen on a socket in the scratch directory instead of TCP.
  bool unix_socket = false;
  // Sets requirepass: every client must "auth" (the default user's password).
  std::string password;
  // 0: a free loopback port, chosen once and kept across restarts.
  int port = 0;
};

class RedisServer {
 public:
  explicit RedisServer(RedisServerOptions options = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Whether the server is up and answering.
  bool running() const { return process_ != nullptr; }
  // Starts it (again, on the same port or socket) and waits until it answers
  // PING; false when it did not within a few seconds.
  bool Start();
  // Ends it with SIGTERM (its PID only) and waits for the exit.
  void Stop();

  // What a client connects to: "127.0.0.1:port", or the socket's path.
  std::string address() const;
  int port() const { return port_; }
  // The server's process, while running (for SIGSTOP / SIGCONT).
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  const std::string& socket_path() const { return socket_path_; }
  const std::string& password() const { return options_.password; }
  // The server's own output, for failure messages.
  std::string Output() const;

 private:
  bool StartOnce();

  bool Answers() const;

  RedisServerOptions options_;
  std::string dir_;
  std::string socket_path_;
  int port_ = 0;
  bool started_once_ = false;
  std::unique_ptr<ChildProcess> process_;
  std::string last_output_;
};

// The absolute path of `program` on PATH, or "" when there is none.
std::string FindProgram(const std::string& program);

}  // namespace qel::testing
