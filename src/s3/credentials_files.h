#pragma once

// The shared AWS files (credentials and config) as the credential chain and
// the region lookup read them. Internal to src/s3/.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "s3/environment.h"
#include "sys/result.h"

namespace qel::s3 {

// One INI-style file: "[section]" headers, "key = value" lines, "#" and ";"
// comment lines. Indented lines after a key (nested settings such as
// "s3 =\n  max_concurrent_requests = 10") are skipped.
using IniSection = std::map<std::string, std::string, std::less<>>;
using IniFile = std::map<std::string, IniSection, std::less<>>;

// nullopt when the file does not exist. A file that exists but cannot be read
// or parsed is an Error naming the path and the line, never the line's text
// (it may hold a key).
Result<std::optional<IniFile>> LoadIniFile(const std::string& path);

// Both files of one environment, read once.
class SharedFiles {
 public:
  // The credentials file (AWS_SHARED_CREDENTIALS_FILE, else
  // $HOME/.aws/credentials) always; the config file (AWS_CONFIG_FILE, else
  // $HOME/.aws/config) only with AWS_SDK_LOAD_CONFIG true.
  static Result<SharedFiles> Load(const Environment& env);

  // AWS_PROFILE, else "default".
  const std::string& profile() const { return profile_; }
  bool config_loaded() const { return config_loaded_; }

  // The settings of `profile`: the config file's section ("[default]" or
  // "[profile NAME]") overlaid by the credentials file's ("[NAME]").
  // nullopt when neither file has the profile.
  std::optional<IniSection> Profile(std::string_view profile) const;

 private:
  std::string profile_;
  bool config_loaded_ = false;
  std::optional<IniFile> credentials_;
  std::optional<IniFile> config_;
};

}  // namespace qel::s3
