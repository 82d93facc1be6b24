#pragma once

#include <map>
#include <string>
#include <string_view>

namespace qel::s3 {

// A snapshot of environment variables, taken once at start-up and handed to
// the S3 set-up, so nothing below reads the process environment later and
// tests can pass exactly the variables they mean.
class Environment {
 public:
  Environment() = default;
  explicit Environment(const std::map<std::string, std::string>& vars)
      : vars_(vars.begin(), vars.end()) {}
  // Every variable of the running process.
  static Environment FromProcess();

  // The value, or "" when unset.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // True for "true"/"1" in any case, as the AWS tools read boolean variables.
  bool IsTrue(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace qel::s3
