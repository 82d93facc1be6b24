#pragma once

// Child processes and loopback ports for tests that run real peers.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace qel::testing {

// A TCP port on 127.0.0.1 that was free a moment ago (bind to port 0, read it, close).
int FreeLoopbackPort();

// True once something accepts TCP connections on 127.0.0.1:port, polling until `timeout`.
bool WaitForPort(int port, std::chrono::milliseconds timeout);

// True when process `pid` holds a socket listening on TCP `port` (IPv4 or
// IPv6), read from /proc: unlike a connect, another process's listener on
// the port does not count.
bool ListensOn(pid_t pid, int port);

// A process started with execve: `argv[0]` is a path; the environment is
// exactly `env`. Standard output and error go to files in a scratch directory.
// Stopped (SIGTERM, then SIGKILL after 5 s) by its own PID at destruction.
// It is also killed when the thread that started it ends (PR_SET_PDEATHSIG),
// so a test binary that crashes or is killed leaves no peer behind: start
// children from a thread that outlives them (the test's own thread).
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env,
               std::string workdir = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool Running();
  // Sends `signal` and waits up to `timeout` for the exit; the wait status or -1.
  int Stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  // Collects the exit status if the child has ended (waits when `block`).
  bool Reap(bool block);

  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::string dir_;
};

}  // namespace qel::testing
