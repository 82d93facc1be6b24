#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/defaults.h"
#include "sys/result.h"

namespace qel::config {

// Parsers for the value syntaxes the settings share. Each gives an Error whose
// text says what was expected; none accepts surrounding blanks.

// A byte count: digits, optionally followed by "KiB", "MiB", "GiB" or "TiB"
// (powers of 1024). "1k", "1KB", "1.5MiB", "-1" are refused.
Result<std::uint64_t> ParseSize(std::string_view text);

// A duration: whole seconds, optionally followed by "s", "m" or "h".
Result<std::chrono::seconds> ParseDuration(std::string_view text);

// A decimal count without sign or suffix.
Result<std::uint64_t> ParseCount(std::string_view text);

// A listening address: ":PORT" (every local address), "HOST:PORT" with a
// numeric IPv4 host, or "[V6]:PORT" with a numeric IPv6 host. PORT is 1-65535.
// The one reading of LISTEN_ADDR, ADMIN_ADDR and `qel health`'s address;
// the HTTP server binds what it gives.
struct ListenAddress {
  std::string text;  // as it was written
  std::string host;  // empty: every local address; IPv6 without brackets
  std::uint16_t port = 0;
  // As a client would connect to it: an unspecified or empty host becomes
  // the loopback address of its family.
  std::string ClientHostPort() const;
  bool operator==(const ListenAddress&) const = default;
};
Result<ListenAddress> ParseListenAddress(std::string_view text);

// What `qel --help` lists of a setting.
struct SettingInfo {
  enum class Kind { kSize, kCount, kDuration, kBool, kText, kEnum, kAddress, kList, kPassed };
  const char* name;
  const char* default_text;
  const char* meaning;
  Kind kind;
  unsigned scope;  // Scope bits of config/defaults.h
};

// Every setting an operator sets, in the order --help shows them (those
// settings.def marks kHidden are read, not listed).
const std::vector<SettingInfo>& AllSettings();

// The service's settings, read once at start-up (after .env is loaded) and
// passed by value or const reference from then on. Immutable after Load.
// One field for each entry of config/settings.def, named there, with its
// default; then what Load works out from them.
struct Config {
#define QEL_SIZE(NAME, field, ...) std::uint64_t field = defaults::field;
#define QEL_COUNT(NAME, field, type, ...) type field = defaults::field;
#define QEL_DURATION(NAME, field, ...) std::chrono::seconds field = defaults::field;
#define QEL_BOOL(NAME, field, ...) bool field = defaults::field;
#define QEL_TEXT(NAME, field, ...) std::string field = std::string(defaults::field);
#define QEL_ENUM(NAME, field, type, ...) type field = defaults::field;
#define QEL_ADDRESS(NAME, field, ...) \
  ListenAddress field = ParseListenAddress(defaults::field).value();
#define QEL_OPTIONAL_ADDRESS(NAME, field, ...) std::optional<ListenAddress> field;
#define QEL_LIST(NAME, field, ...) std::vector<std::string> field;
#define QEL_PASSED(...)
#include "config/settings.def"

  // Whether UPLOAD_PATH was given: the local store keeps a given root as it
  // is written, and takes the working directory's absolute path otherwise.
  bool upload_path_given = false;
  // What the S3 client reads for its region, endpoint, addressing and
  // credential sources: every AWS_* and S3_* variable, and HOME (for ~/.aws),
  // as Load saw them. Holds secrets: never printed.
  std::map<std::string, std::string> s3_environment;

  bool UsesS3() const {
    return profile.find("s3") != std::string::npos;
  }
  bool UsesRedis() const {
    return profile.find("redis") != std::string::npos;
  }
  bool ServesEndpoints() const {
    return profile.find("legacy") != std::string::npos;
  }
  bool operator==(const Config&) const = default;
};

// The open-descriptor limit of this process (RLIMIT_NOFILE's soft value;
// the largest count when unlimited).
std::uint64_t OpenFilesLimit();

// The default of MAX_CONNECTIONS for a process that may hold `open_files`
// descriptors: that many less a reserve for files, peers and the log, at
// least 16, at most 1,000,000.
std::size_t DefaultMaxConnections(std::uint64_t open_files);

// Environment variables by name.
using Variables = std::map<std::string, std::string>;

// Every variable of the running process; where a name is defined twice, the
// first definition, as getenv() finds it.
Variables ProcessVariables();

// Reads every setting from `vars` (an empty value counts as unset). Every
// invalid value is reported, one line each ("MAX_BODY_BYTES=1k: ..."), in
// the Error's message.
Result<Config> Load(const Variables& vars, std::uint64_t open_files);

// Load from the process environment (read once, here) and OpenFilesLimit().
// Start-up applies .env to the environment first. Nothing else in the
// service reads the environment.
Result<Config> LoadFromEnvironment();

// The settings table of --help: name, default and meaning of each, wrapped
// to `width` columns.
std::string SettingsHelp(std::size_t width = 100);

}  // namespace qel::config
