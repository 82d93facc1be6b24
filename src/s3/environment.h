#pragma once

#include <map>
#include <string>
#include <string_view>

namespace qel::s3 {

// The environment variables the S3 set-up reads, taken once at start-up
// (with .env applied) and handed down, so that nothing here reads the
// process environment and tests pass exactly the variables they mean. The
// service hands down every AWS_* and S3_* variable and HOME: a variable of
// any other name reads as unset here. Immutable; safe to share between
// threads.
class Environment {
 public:
  Environment() = default;
  explicit Environment(const std::map<std::string, std::string>& vars)
      : vars_(vars.begin(), vars.end()) {}

  // The value, or "" when unset.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // True for "true"/"1" in any case, as the AWS tools read boolean variables.
  bool IsTrue(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace qel::s3
