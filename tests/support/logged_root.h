#pragma once

#include <string>

namespace qel::testing {

// A fresh folder under /tmp for a store to use as its upload root, with the
// service log sent to a file of its own beside it while the object lives.
// At destruction the log goes back to standard error and both are removed.
class LoggedRoot {
 public:
  explicit LoggedRoot(const std::string& prefix);  // names it /tmp/<prefix>-XXXXXX
  ~LoggedRoot();
  LoggedRoot(const LoggedRoot&) = delete;
  LoggedRoot& operator=(const LoggedRoot&) = delete;

  const std::string& path() const { return path_; }
  // What the service log has written so far, and forgetting it.
  std::string Log() const;
  void ClearLog();

 private:
  std::string path_;
  std::string log_path_;
  int log_fd_ = -1;
};

// The whole content of `file`, or "<missing>" when it cannot be opened.
std::string ReadFile(const std::string& file);

}  // namespace qel::testing
