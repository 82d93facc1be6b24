/*
 * Starts child processes with captured output and answers questions about loopback ports. A
 * ChildProcess forks in its constructor, and its output lands in two files that Stdout and Stderr
 * reread on each call. Running, Stop and the destructor collect the exit through Reap, which keeps
 * the status and marks the PID as finished so that it is not signalled again. The port helpers
 * stand apart: WaitForPort proves that somebody accepts connections, ListensOn that a given
 * process owns the listener.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qel::testing {
namespace {

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string MakeScratchDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset and an empty TMPDIR both fall back to /tmp.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/qel-child-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

}  // namespace

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = LoopbackAddress(0);
  socklen_t len = sizeof(addr);
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool ListensOn(pid_t pid, int port) {
  // Inodes of the sockets listening on the port...
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // The local column reads like "0100007F:1F90": the part after the colon is the port in
      // hexadecimal, here 8080. State 0A is TCP's LISTEN, so established connections on the same
      // port are passed over.
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back(inode);
    }
  }
  if (inodes.empty()) return false;
  // ... and whether the process holds one of them.
  std::error_code ec;
  // When the process is gone or its folder can't be opened, the error_code form gives an end
  // iterator, so the loop is skipped and the answer is false.
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
    for (const auto& inode : inodes)
      if (target == "socket:[" + inode + "]") return true;
  }
  return false;
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const sockaddr_in addr = LoopbackAddress(port);
  while (true) {
    // A new socket for each try, because the state of a socket after a failed connect is
    // unspecified.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    if (connected) return true;
    // Checked after the attempt, so even a zero timeout gets one try.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env,
                           std::string workdir) {
  // An early return leaves pid_ at -1, which started() reports as false.
  if (argv.empty()) return;
  dir_ = MakeScratchDir();
  if (dir_.empty()) return;
  const std::string out_path = dir_ + "/stdout";
  const std::string err_path = dir_ + "/stderr";

  // Everything the child needs is built before fork: between fork and exec
  // only async-signal-safe calls are allowed, and the parent has threads.
  std::vector<char*> args;
  // These pointers borrow the strings' own buffers, so `argv` must stay unchanged until execve.
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  // A second loop, after env_strings has stopped growing: a reallocation would move the strings
  // and leave earlier pointers dangling.
  for (auto& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ != 0) return;  // parent, or fork failed (pid_ == -1)

  // A test binary killed outright (a time-out, a crash) must not leave its
  // peers running: they die with the thread that started them.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no death signal would come; a changed parent PID
  // reveals that case.
  if (::getppid() != parent) ::_exit(126);
  int in = ::open("/dev/null", O_RDONLY);
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Exit code 126 means the setup failed before exec, 127 that execve itself did.
  if (in < 0 || out < 0 || err < 0) ::_exit(126);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  // Done after opening the output files, so a relative scratch path still resolves from the
  // parent's directory. A relative argv[0] resolves from `workdir`.
  if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) ::_exit(126);
  ::execve(args[0], args.data(), envp.data());
  ::_exit(127);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    // -1 here means the child outlasted the five-second default, so SIGKILL follows.
    if (Stop(SIGTERM) == -1) Stop(SIGKILL, std::chrono::seconds(30));
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

bool ChildProcess::Reap(bool block) {
  // Once reaped, the PID may belong to another process, so waitpid is not called again.
  if (pid_ <= 0 || reaped_) return reaped_;
  int status = 0;
  pid_t got;
  do {
    // With WNOHANG a child that is still running gives 0, which leaves reaped_ false.
    got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == pid_) {
    status_ = status;
    reaped_ = true;
  }
  return reaped_;
}

bool ChildProcess::Running() {
  return pid_ > 0 && !Reap(false);
}

int ChildProcess::Stop(int signal, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  // A child that has already ended gets no signal; its stored status is returned.
  if (Reap(false)) return status_;
  // Only our own, not yet reaped child: its PID cannot have been reused.
  ::kill(pid_, signal);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!Reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // This is the raw wait status, not the exit code: exit(1) gives 256, and death by SIGTERM
  // without a core dump gives 15.
  return status_;
}

std::string ChildProcess::Stdout() const {
  return dir_.empty() ? "" : ReadWholeFile(dir_ + "/stdout");
}
std::string ChildProcess::Stderr() const {
  return dir_.empty() ? "" : ReadWholeFile(dir_ + "/stderr");
}

}  // namespace qel::testing
