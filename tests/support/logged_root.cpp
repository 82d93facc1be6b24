/*
 * Creates a temporary folder and points the process-wide service log at a file next to it, then
 * undoes both at destruction. Since the log output is shared, two of these objects alive at once
 * would redirect each other's log.
 */
#include "support/logged_root.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "log/service_log.h"

namespace qel::testing {

LoggedRoot::LoggedRoot(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` then holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  path_ = pattern;
  log_path_ = path_ + ".log";
  // Appending, so that ClearLog's truncation leaves no gap before what follows.
  log_fd_ = ::open(log_path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
  log::SetOutputFd(log_fd_);
}

LoggedRoot::~LoggedRoot() {
  // Redirected before the close, so the log is not left pointing at a closed descriptor.
  log::SetOutputFd(2);
  if (log_fd_ >= 0) ::close(log_fd_);
  // The error_code overloads keep a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  std::filesystem::remove(log_path_, ignored);
}

std::string LoggedRoot::Log() const {
  log::Flush();
  return ReadFile(log_path_);
}

void LoggedRoot::ClearLog() {
  log::Flush();
  if (::ftruncate(log_fd_, 0) != 0) throw std::runtime_error("ftruncate " + log_path_);
}

std::string ReadFile(const std::string& file) {
  std::ifstream in(file);
  if (!in) return "<missing>";
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace qel::testing
