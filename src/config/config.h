#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
struct ListenAddress {
  std::string host;  // empty: every local address; IPv6 without brackets
  std::uint16_t port = 0;
  // As a client would connect to it: an unspecified or empty host becomes
  // the loopback address of its family.
  std::string ClientHostPort() const;
};
Result<ListenAddress> ParseListenAddress(std::string_view text);

// Whether `name` can be an S3 bucket's name at all: 1 to 255 letters,
// digits, dots, hyphens and underscores, which even legacy bucket names keep
// to. S3 judges the finer rules of today's names itself.
bool IsBucketName(std::string_view name);

// What `qel --help` lists of a setting.
struct SettingInfo {
  const char* name;
  const char* default_text;
  const char* meaning;
};

// Every setting the service reads, in the order --help shows them.
const std::vector<SettingInfo>& AllSettings();

// The service's settings, read once at start-up (after .env is loaded) and
// passed by value or const reference from then on. Immutable after Load.
struct Config {
  std::string profile;
  std::string upload_path = ".";  // the working directory when unset
  // Whether UPLOAD_PATH was given: the local store keeps a given root as it
  // is written, and takes the working directory's absolute path otherwise.
  bool upload_path_given = false;

  std::uint64_t max_body_bytes = 536870912;
  std::int64_t max_image_pixels = 50000000;
  std::int64_t image_pixel_budget = 100000000;  // 0: no budget
  // MEMORY_BUDGET in bytes; unset, start-up takes mem::DefaultBudgetBytes of
  // the control group's limit.
  std::optional<std::uint64_t> memory_budget;
  std::chrono::seconds shutdown_timeout{30};

  std::chrono::seconds read_header_timeout{60};
  std::chrono::seconds idle_timeout{120};
  std::chrono::seconds write_timeout{60};
  std::uint64_t min_body_rate = 4096;  // bytes a second; 0: no minimum
  unsigned http_threads = 0;           // 0: one per core
  std::string listen_addr_text = ":5201";
  ListenAddress listen_addr{"", 5201};
  std::size_t max_connections = 0;
  std::size_t max_connections_per_ip = 0;  // 0: no limit
  std::optional<ListenAddress> admin_addr;
  std::string admin_addr_text;

  std::string get_cache_control;  // empty: no header
  std::string cors_allow_origin;  // empty: no CORS
  std::string save_token;         // empty: saves need no token; never printed
  bool json_access_log = false;

  // S3_SPOOL_DIR; unset: "s3-spool" in the first directory of
  // STATE_DIRECTORY when a service manager sets it, else in the working
  // directory.
  std::string s3_spool_dir = "s3-spool";
  std::uint64_t s3_spool_max_bytes = std::uint64_t{10} << 30;
  std::chrono::seconds s3_retry_for{24 * 3600};
  std::uint64_t s3_upload_concurrency = 16;
  std::chrono::seconds pending_wait_timeout{30};
  std::chrono::seconds s3_unready_after{60};
  // PRESIGN_REQUIRES_MARKS: while the pending marks cannot be read, a
  // presign this instance cannot vouch for answers 503 instead of a URL.
  bool presign_requires_marks = false;
  std::vector<std::string> s3_check_buckets;
  // S3_BUCKETS: the only buckets the S3 store reads, presigns or writes;
  // empty: any bucket the credentials reach.
  std::vector<std::string> s3_buckets;

  std::uint64_t url_cache_max_bytes = std::uint64_t{64} << 20;
  std::uint64_t jpeg_max_scans = 100;
  bool jpeg_banded_decode = true;
  bool upload_follow_symlinks = false;

  // Passed to the S3 client and to Redis as they are, never validated here.
  std::string aws_region_name;
  std::string redis_url = "localhost:6379";
  std::string redis_username;
  std::string redis_password;  // never printed

  // What the S3 client reads for its region, endpoint, addressing and
  // credential sources: every AWS_* and S3_* variable, and HOME (for ~/.aws),
  // as Load saw them. Holds secrets: never printed.
  std::map<std::string, std::string> s3_environment;

  bool UsesS3() const { return profile.find("s3") != std::string::npos; }
  bool UsesRedis() const { return profile.find("redis") != std::string::npos; }
  bool ServesEndpoints() const { return profile.find("legacy") != std::string::npos; }
};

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

// Load from the process environment (read once, here) and its RLIMIT_NOFILE.
// Start-up applies .env to the environment first.
Result<Config> LoadFromEnvironment();

// The settings table of --help: name, default and meaning of each, wrapped
// to `width` columns.
std::string SettingsHelp(std::size_t width = 100);

}  // namespace qel::config
