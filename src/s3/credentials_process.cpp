/*
 * Runs a shell command and reads credentials from the JSON it prints. The child writes into a
 * pipe, and the parent reads until the end of output, the time limit or the size limit, then reaps
 * the child before judging the outcome. Output is parsed only when the command exited with 0.
 */
#include "s3/credentials_sources.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>

#include "s3/credentials_answers.h"
#include "sys/unique_fd.h"

extern char** environ;

namespace qel::s3 {

Result<Credentials> RunCredentialProcess(const std::string& command,
                                         std::chrono::milliseconds timeout) {
  const std::string what = "credential_process";
  int pipe_fds[2];
  // Close-on-exec keeps the pipe ends out of programs started elsewhere in this process; a stray
  // write end there would hold back the end of output.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return Error{what + ": pipe: " + std::strerror(errno)};
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on standard output does not inherit close-on-exec, so it stays open in the
  // shell.
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before reading, or read would never report the end of
  // output.
  write_end.reset();
  if (spawned != 0) return Error{what + ": could not start /bin/sh: " + std::strerror(spawned)};

  // Read the answer until the process closes its output, bounded in size
  // and time.
  constexpr size_t kMaxAnswer = 1 << 20;
  std::string output;
  bool timed_out = false, too_long = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The time left is worked out anew on each turn, so a slow trickle of output cannot extend the
    // limit. Less than one millisecond truncates to 0 and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd poll_fd{read_end.get(), POLLIN, 0};
    const int ready = poll(&poll_fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;  // the deadline check above ends the loop
    char buffer[4096];
    const ssize_t n = read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
    if (output.size() > kMaxAnswer) {
      too_long = true;
      break;
    }
  }
  read_end.reset();
  if (timed_out || too_long) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return Error{what + ": no answer within the time limit"};
  if (too_long) return Error{what + ": the answer is too long"};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // An exit code is shown as it is and a signal as a negative number: exit 3 gives 3, SIGKILL
    // gives -9.
    return Error{what + ": the command failed (status " +
                 std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status)) + ")"};
  }

  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(output, ec);
  if (ec || !parsed.is_object()) return Error{what + ": the answer is not JSON"};
  const boost::json::value* version = parsed.as_object().if_contains("Version");
  if (version == nullptr || !version->is_int64() || version->as_int64() != 1) {
    return Error{what + ": the answer's Version is not 1"};
  }
  return CredentialsFromJson(output, what, "SessionToken");
}

}  // namespace qel::s3
