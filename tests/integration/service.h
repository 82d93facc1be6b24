#pragma once

// Runs the built service as a child process on a free loopback port and
// talks raw HTTP to it over loopback.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::testing {

// The port of the service started last (connections go there).
int ServicePort();

// A scratch directory removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  void WriteFile(const std::string& relative, const std::string& bytes) const;
  std::optional<std::string> ReadFile(const std::string& relative) const;

 private:
  std::string path_;
};

struct ServiceOptions {
  std::string binary;  // empty: the service binary of this build
  std::string workdir;
  std::map<std::string, std::string> env;  // the child's whole environment
  int max_open_files = 0;                  // RLIMIT_NOFILE of the child when > 0
};

class Service {
 public:
  explicit Service(ServiceOptions options);
  ~Service();  // kills the child if it still runs

  // Waits until the child listens on its port (a listener of another
  // process there does not count) or exits. When the port was chosen here
  // and another process took it first, starts again on a new one.
  bool WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends `signal` and waits for the exit status (-1 if it did not end in time).
  int Stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the child to end on its own; its exit status or -1.
  int Wait(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }
  // The port it listens on: LISTEN_ADDR's when the environment sets it,
  // else a free one chosen here (final once WaitReady returned).
  int port() const { return port_; }

  std::string Stdout() const;
  std::string Stderr() const;
  // Polls standard output until it holds `count` lines.
  std::string WaitForStdoutLines(size_t count,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  void Spawn();

  ServiceOptions options_;
  bool port_chosen_here_ = false;
  pid_t pid_ = -1;
  int status_ = -1;
  int port_ = 0;
  std::string out_path_, err_path_;
};

struct HttpResponse {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(const std::string& name) const;  // first, case-insensitive
  bool HasHeader(const std::string& name) const;
};

// One TCP connection to 127.0.0.1:ServicePort().
class Connection {
 public:
  Connection();
  ~Connection();
  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // Reads one answer; `head_only` for answers to HEAD. nullopt when the
  // connection closed or broke first.
  std::optional<HttpResponse> Read(bool head_only = false);
  // True when the peer has closed (reads EOF within the timeout).
  bool PeerClosed(std::chrono::milliseconds timeout = std::chrono::seconds(3));
  void Close();
  // Closes with a reset instead of a clean end.
  void Abort();
  int fd() const { return fd_; }

 private:
  bool Fill(std::chrono::milliseconds timeout);
  int fd_ = -1;
  std::string buffered_;
};

// Sends one request on a new connection and reads its answer.
std::optional<HttpResponse> Exchange(const std::string& raw_request, bool head_only = false);

// "GET <target> HTTP/1.1" with Host and Connection: close.
std::string Get(const std::string& target);
std::string Post(const std::string& target, const std::string& body,
                 const std::string& extra_headers = "");

// Standard base64 with padding (the shared oracle in support/base64.h).
std::string Base64Encode(std::string_view bytes);

// `size` bytes of a fixed pseudo-random pattern, one per `seed`.
std::string Pattern(size_t size, unsigned seed);

// The URL of a presign's JSON answer ("" when it holds none).
std::string UrlOf(const HttpResponse& r);

// The environment a test service starts from: PATH only, plus `extra`.
std::map<std::string, std::string> BaseEnv(std::map<std::string, std::string> extra = {});

}  // namespace qel::testing
