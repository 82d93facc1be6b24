#include "config/config.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

extern char** environ;

namespace qel::config {
namespace {

constexpr std::uint64_t kMaxBodyCeiling = std::uint64_t{64} << 30;
constexpr std::int64_t kMaxPixelsCeiling = std::int64_t{1} << 32;
constexpr std::int64_t kBudgetCeiling = std::int64_t{1} << 40;
constexpr std::uint64_t kSmallestMemoryBudget = std::uint64_t{16} << 20;
constexpr std::chrono::seconds kLongestTimeout{86400};

Error Invalid(std::string text) {
  return Error{std::move(text), ErrorCode::kInvalidArgument};
}

bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A header value may not carry control characters: they would end the header
// or split the answer.
bool IsHeaderSafe(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7F);
  });
}

// "*" or an origin "scheme://host[:port]" without path, as browsers send it.
bool IsOrigin(std::string_view text) {
  if (text == "*") return true;
  std::string_view rest;
  if (text.starts_with("http://"))
    rest = text.substr(7);
  else if (text.starts_with("https://"))
    rest = text.substr(8);
  else
    return false;
  if (rest.empty()) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == ':' ||
           c == '[' || c == ']';
  });
}

// The characters of a bearer token (RFC 6750 token68).
bool IsToken68(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
           c == '~' || c == '+' || c == '/' || c == '=';
  });
}

// The names of a comma-separated list, each without surrounding blanks; an
// empty name (",," or a trailing comma) stays in as "".
std::vector<std::string_view> SplitNames(std::string_view text) {
  std::vector<std::string_view> names;
  for (;;) {
    const auto comma = text.find(',');
    std::string_view name = text.substr(0, comma);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    names.push_back(name);
    if (comma == std::string_view::npos) return names;
    text.remove_prefix(comma + 1);
  }
}

const std::vector<SettingInfo> kSettings = {
    {"PROFILE", "none",
     "flags, tested as substrings: \"legacy\" registers the endpoints (without it every request "
     "answers 404), \"s3\" and \"redis\" choose the S3 store and the Redis URL cache"},
    {"UPLOAD_PATH", "the working directory",
     "upload root of the local folder store; created at start-up when missing, and start-up "
     "ends when it is not a writable directory"},
    {"LISTEN_ADDR", ":5201",
     "where the public port listens: \":PORT\" (every local address), \"HOST:PORT\" or "
     "\"[V6]:PORT\", numeric hosts only"},
    {"ADMIN_ADDR", "none (off)",
     "where the admin port listens (same syntax, e.g. 127.0.0.1:9201): /healthz, /readyz and "
     "/metrics"},
    {"MAX_BODY_BYTES", "512MiB",
     "larger request bodies are answered 413 without being read (at most 64GiB)"},
    {"MAX_IMAGE_PIXELS", "50000000",
     "a source or scaled image of more pixels is answered 400 before it is decoded (at most 2^32)"},
    {"IMAGE_PIXEL_BUDGET", "2 x MAX_IMAGE_PIXELS",
     "pixels of image work at once; saves that scale wait for room; 0 turns the budget off"},
    {"MEMORY_BUDGET", "768MiB, or half the control group's memory limit when that is smaller",
     "bytes that image work and S3 read-ahead may take at once; image work past it "
     "waits, read-ahead shrinks (at least 16MiB)"},
    {"SHUTDOWN_TIMEOUT", "30",
     "seconds SIGTERM / SIGINT waits for requests in progress and queued S3 saves"},
    {"HTTP_READ_HEADER_TIMEOUT", "60",
     "seconds a request head may take, and the longest a body may pause"},
    {"HTTP_IDLE_TIMEOUT", "120", "seconds an idle keep-alive connection is kept open"},
    {"HTTP_WRITE_TIMEOUT", "60",
     "seconds an answer may make no progress before its connection is closed"},
    {"HTTP_MIN_BODY_RATE", "4KiB",
     "bytes a second a request body must arrive at, on average over a minute; 0: no minimum"},
    {"HTTP_THREADS", "0", "threads serving connections; 0: one per core"},
    {"MAX_CONNECTIONS", "descriptor limit - 256 (at least 16)",
     "connections served at once; at the cap a new one closes the longest-idle one, or waits "
     "in the listen backlog when none is idle"},
    {"MAX_CONNECTIONS_PER_IP", "0",
     "connections from one client address at once; past it a new one closes that address's "
     "longest-idle one, or is closed when none is idle; 0: no limit"},
    {"GET_CACHE_CONTROL", "none",
     "Cache-Control value for 200 answers of /get; unset: no such header"},
    {"CORS_ALLOW_ORIGIN", "none",
     "\"*\" or an origin: CORS headers on every route and OPTIONS preflights answered 204; "
     "unset: no CORS headers"},
    {"SAVE_TOKEN", "none",
     "when set, POST /save needs \"Authorization: Bearer <token>\" (else 401); never printed"},
    {"ACCESS_LOG_FORMAT", "text", "\"text\" (one line per request) or \"json\" (one object each)"},
    {"S3_SPOOL_DIR", "s3-spool in the working directory ($STATE_DIRECTORY when set)",
     "where accepted S3 saves are kept until S3 has them"},
    {"S3_SPOOL_MAX_BYTES", "10GiB", "bytes the S3 spool may hold; further saves wait for room"},
    {"S3_RETRY_FOR", "24h", "how long an S3 upload is retried (seconds, or with s/m/h)"},
    {"S3_UNREADY_AFTER", "60",
     "seconds of failing S3 uploads after which /readyz answers 503 (s, m or h too)"},
    {"S3_UPLOAD_CONCURRENCY", "16",
     "S3 uploads at once (saves of one path still go one at a time, oldest first)"},
    {"PENDING_WAIT_TIMEOUT", "30",
     "seconds a presign waits for a save of its path still in progress, and a save for spool "
     "room"},
    {"PRESIGN_REQUIRES_MARKS", "false",
     "true: while Redis cannot be asked for pending saves, a presign of a path not known here "
     "to be settled answers 503 instead of a URL"},
    {"S3_CHECK_BUCKETS", "none",
     "comma-separated buckets that `qel check` and /readyz reach with a HEAD"},
    {"S3_BUCKETS", "none (any bucket)",
     "comma-separated buckets the S3 store may read, presign and write; a path in any other "
     "bucket is answered 404 (400 for a save)"},
    {"URL_CACHE_MAX_BYTES", "64MiB", "bytes (keys and values) the in-memory URL cache holds"},
    {"JPEG_MAX_SCANS", "100", "progressive JPEGs of more scans are refused"},
    {"JPEG_BANDED_DECODE", "true",
     "true: grey and YCbCr JPEGs are reconstructed in bands on the image workers as they are "
     "decoded; false: libjpeg-turbo decodes each on its request's thread (same pictures, slower)"},
    {"UPLOAD_FOLLOW_SYMLINKS", "false",
     "true: paths may follow symbolic links that lead out of the upload root"},
    {"AWS_REGION_NAME", "AWS_REGION", "region of the S3 store"},
    {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL, else Amazon S3 of the region",
     "http:// or https:// URL of an S3-compatible engine to use instead of Amazon S3"},
    {"S3_FORCE_PATH_STYLE", "false",
     "true: the bucket is named in the path (http://HOST/bucket/key), never in the host name; "
     "IP-address and localhost endpoints always use the path"},
    {"REDIS_URL", "localhost:6379", "Redis address: host:port, or a Unix socket path"},
    {"REDIS_USERNAME", "none", "Redis user name (with REDIS_PASSWORD)"},
    {"REDIS_PASSWORD", "none", "Redis password; never printed"},
};

// Collects the problems of one Load.
class Reader {
 public:
  explicit Reader(const Variables& vars) : vars_(vars) {}

  // The value, or nullopt when unset or empty.
  std::optional<std::string> Get(const char* name) {
    const auto it = vars_.find(name);
    if (it == vars_.end() || it->second.empty()) return std::nullopt;
    return it->second;
  }

  void Problem(const char* name, const std::string& value, const std::string& why) {
    if (!problems_.empty()) problems_.push_back('\n');
    problems_ += std::string(name) + "=" + value + ": " + why;
  }
  // For values that must not be echoed.
  void SecretProblem(const char* name, const std::string& why) {
    if (!problems_.empty()) problems_.push_back('\n');
    problems_ += std::string(name) + ": " + why;
  }

  template <typename T>
  void Number(const char* name, T& out, Result<std::uint64_t> (*parse)(std::string_view),
              std::uint64_t lowest, std::uint64_t highest) {
    auto text = Get(name);
    if (!text) return;
    auto parsed = parse(*text);
    if (!parsed) return Problem(name, *text, parsed.error().message);
    if (*parsed < lowest) return Problem(name, *text, "must be at least " + std::to_string(lowest));
    if (*parsed > highest)
      return Problem(name, *text, "must be at most " + std::to_string(highest));
    out = static_cast<T>(*parsed);
  }

  void Duration(const char* name, std::chrono::seconds& out, std::chrono::seconds lowest,
                std::chrono::seconds highest) {
    auto text = Get(name);
    if (!text) return;
    auto parsed = ParseDuration(*text);
    if (!parsed) return Problem(name, *text, parsed.error().message);
    if (*parsed < lowest)
      return Problem(name, *text, "must be at least " + std::to_string(lowest.count()) + "s");
    if (*parsed > highest)
      return Problem(name, *text, "must be at most " + std::to_string(highest.count()) + "s");
    out = *parsed;
  }

  void Bool(const char* name, bool& out) {
    auto text = Get(name);
    if (!text) return;
    if (*text == "true" || *text == "1")
      out = true;
    else if (*text == "false" || *text == "0")
      out = false;
    else
      Problem(name, *text, "expected true or false");
  }

  const std::string& problems() const { return problems_; }

 private:
  const Variables& vars_;
  std::string problems_;
};

// Each suffix and its multiplier, longest match first.
struct Suffix {
  std::string_view text;
  std::uint64_t factor;
};

}  // namespace

Result<std::uint64_t> ParseCount(std::string_view text) {
  if (!AllDigits(text)) return Invalid("expected a whole number");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return Invalid("number too large");
  return value;
}

Result<std::uint64_t> ParseSize(std::string_view text) {
  static constexpr Suffix kSuffixes[] = {
      {"KiB", std::uint64_t{1} << 10},
      {"MiB", std::uint64_t{1} << 20},
      {"GiB", std::uint64_t{1} << 30},
      {"TiB", std::uint64_t{1} << 40},
  };
  std::uint64_t factor = 1;
  for (const Suffix& s : kSuffixes) {
    if (text.ends_with(s.text)) {
      text.remove_suffix(s.text.size());
      factor = s.factor;
      break;
    }
  }
  if (!AllDigits(text)) return Invalid("expected a byte count, optionally with KiB, MiB or GiB");
  auto count = ParseCount(text);
  if (!count) return count;
  if (*count > std::numeric_limits<std::uint64_t>::max() / factor)
    return Invalid("number too large");
  return *count * factor;
}

Result<std::chrono::seconds> ParseDuration(std::string_view text) {
  std::uint64_t factor = 1;
  if (text.ends_with('s')) {
    text.remove_suffix(1);
  } else if (text.ends_with('m')) {
    text.remove_suffix(1);
    factor = 60;
  } else if (text.ends_with('h')) {
    text.remove_suffix(1);
    factor = 3600;
  }
  if (!AllDigits(text)) return Invalid("expected whole seconds, optionally with s, m or h");
  auto count = ParseCount(text);
  if (!count) return Error{count.error()};
  // Anything beyond a century is a typo, and larger values would overflow
  // the clocks they are added to.
  constexpr std::uint64_t kCentury = std::uint64_t{100} * 365 * 86400;
  if (*count > kCentury / factor) return Invalid("duration too long");
  return std::chrono::seconds(static_cast<std::int64_t>(*count * factor));
}

std::string ListenAddress::ClientHostPort() const {
  const std::string port_text = std::to_string(port);
  if (host.find(':') != std::string::npos)
    return "[" + (host == "::" ? std::string("::1") : host) + "]:" + port_text;
  return (host.empty() || host == "0.0.0.0" ? std::string("127.0.0.1") : host) + ":" + port_text;
}

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Invalid("expected :PORT, HOST:PORT or [V6]:PORT");
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  ListenAddress out;
  auto number = ParseCount(port);
  if (!number || *number == 0 || *number > 65535) return Invalid("the port must be 1 to 65535");
  out.port = static_cast<std::uint16_t>(*number);
  if (host.empty()) return out;
  unsigned char buf[16];
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return Invalid("an IPv6 host needs [brackets]");
    host = host.substr(1, host.size() - 2);
    const std::string h(host);
    if (inet_pton(AF_INET6, h.c_str(), buf) != 1) return Invalid("not a numeric IPv6 address");
    out.host = h;
    return out;
  }
  const std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), buf) != 1)
    return Invalid("the host must be a numeric IPv4 address or [IPv6]");
  out.host = h;
  return out;
}

bool IsBucketName(std::string_view name) {
  return !name.empty() && name.size() <= 255 && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  });
}

const std::vector<SettingInfo>& AllSettings() {
  return kSettings;
}

std::size_t DefaultMaxConnections(std::uint64_t open_files) {
  constexpr std::uint64_t kReserve = 256;
  const std::uint64_t room = open_files > kReserve ? open_files - kReserve : 0;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(room, 16, 1000000));
}

Variables ProcessVariables() {
  Variables vars;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals == nullptr) continue;
    vars.emplace(std::string(*entry, static_cast<std::size_t>(equals - *entry)),
                 std::string(equals + 1));
  }
  return vars;
}

Result<Config> Load(const Variables& vars, std::uint64_t open_files) {
  Reader r(vars);
  Config c;
  c.profile = r.Get("PROFILE").value_or("");
  if (auto root = r.Get("UPLOAD_PATH")) {
    c.upload_path = *root;
    c.upload_path_given = true;
  }

  r.Number("MAX_BODY_BYTES", c.max_body_bytes, ParseSize, 1, kMaxBodyCeiling);
  r.Number("MAX_IMAGE_PIXELS", c.max_image_pixels, ParseCount, 1, kMaxPixelsCeiling);
  c.image_pixel_budget = 2 * c.max_image_pixels;
  r.Number("IMAGE_PIXEL_BUDGET", c.image_pixel_budget, ParseCount, 0, kBudgetCeiling);
  if (r.Get("MEMORY_BUDGET")) {
    std::uint64_t budget = 0;
    r.Number("MEMORY_BUDGET", budget, ParseSize, kSmallestMemoryBudget, kMaxBodyCeiling);
    c.memory_budget = budget;
  }
  r.Duration("SHUTDOWN_TIMEOUT", c.shutdown_timeout, std::chrono::seconds(1), kLongestTimeout);
  r.Duration("HTTP_READ_HEADER_TIMEOUT", c.read_header_timeout, std::chrono::seconds(1),
             kLongestTimeout);
  r.Duration("HTTP_IDLE_TIMEOUT", c.idle_timeout, std::chrono::seconds(1), kLongestTimeout);
  r.Duration("HTTP_WRITE_TIMEOUT", c.write_timeout, std::chrono::seconds(1), kLongestTimeout);
  r.Number("HTTP_MIN_BODY_RATE", c.min_body_rate, ParseSize, 0, kMaxBodyCeiling);
  r.Number("HTTP_THREADS", c.http_threads, ParseCount, 0, 1024);

  c.max_connections = DefaultMaxConnections(open_files);
  r.Number("MAX_CONNECTIONS", c.max_connections, ParseCount, 1, 1000000);
  r.Number("MAX_CONNECTIONS_PER_IP", c.max_connections_per_ip, ParseCount, 0, 1000000);

  if (auto text = r.Get("LISTEN_ADDR")) {
    c.listen_addr_text = *text;
    auto parsed = ParseListenAddress(*text);
    if (parsed)
      c.listen_addr = *parsed;
    else
      r.Problem("LISTEN_ADDR", *text, parsed.error().message);
  }
  if (auto text = r.Get("ADMIN_ADDR")) {
    c.admin_addr_text = *text;
    auto parsed = ParseListenAddress(*text);
    if (!parsed)
      r.Problem("ADMIN_ADDR", *text, parsed.error().message);
    else if (parsed->port == c.listen_addr.port)
      r.Problem("ADMIN_ADDR", *text, "must not use the port of LISTEN_ADDR");
    else
      c.admin_addr = *parsed;
  }

  if (auto text = r.Get("GET_CACHE_CONTROL")) {
    if (IsHeaderSafe(*text))
      c.get_cache_control = *text;
    else
      r.Problem("GET_CACHE_CONTROL", "...", "control characters are not allowed in a header");
  }
  if (auto text = r.Get("CORS_ALLOW_ORIGIN")) {
    if (IsOrigin(*text))
      c.cors_allow_origin = *text;
    else
      r.Problem("CORS_ALLOW_ORIGIN", IsHeaderSafe(*text) ? *text : "...",
                "expected * or an origin such as https://example.org");
  }
  if (auto text = r.Get("SAVE_TOKEN")) {
    if (IsToken68(*text))
      c.save_token = *text;
    else
      r.SecretProblem("SAVE_TOKEN", "may hold only letters, digits and - . _ ~ + / =");
  }
  if (auto text = r.Get("ACCESS_LOG_FORMAT")) {
    if (*text == "json")
      c.json_access_log = true;
    else if (*text != "text")
      r.Problem("ACCESS_LOG_FORMAT", *text, "expected text or json");
  }

  if (auto dir = r.Get("S3_SPOOL_DIR")) {
    c.s3_spool_dir = *dir;
  } else if (auto state = r.Get("STATE_DIRECTORY")) {
    // A service manager's state directory; the first when it names several.
    c.s3_spool_dir = state->substr(0, state->find(':')) + "/s3-spool";
  }
  r.Number("S3_SPOOL_MAX_BYTES", c.s3_spool_max_bytes, ParseSize, 1,
           std::numeric_limits<std::uint64_t>::max());
  // At least a second: none would give up on every save at its first
  // failure, however brief.
  r.Duration("S3_RETRY_FOR", c.s3_retry_for, std::chrono::seconds(1),
             std::chrono::seconds(365 * 86400));
  r.Number("S3_UPLOAD_CONCURRENCY", c.s3_upload_concurrency, ParseCount, 1, 256);
  r.Duration("S3_UNREADY_AFTER", c.s3_unready_after, std::chrono::seconds(1), kLongestTimeout);
  r.Duration("PENDING_WAIT_TIMEOUT", c.pending_wait_timeout, std::chrono::seconds(1),
             kLongestTimeout);
  if (auto text = r.Get("S3_CHECK_BUCKETS")) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view bucket = rest.substr(0, comma);
      while (!bucket.empty() && bucket.front() == ' ') bucket.remove_prefix(1);
      while (!bucket.empty() && bucket.back() == ' ') bucket.remove_suffix(1);
      if (bucket.empty() || bucket.find_first_of("/ ") != std::string_view::npos) {
        r.Problem("S3_CHECK_BUCKETS", *text, "expected bucket names separated by commas");
        c.s3_check_buckets.clear();
        break;
      }
      c.s3_check_buckets.emplace_back(bucket);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  if (auto text = r.Get("S3_BUCKETS")) {
    for (std::string_view bucket : SplitNames(*text)) {
      if (!IsBucketName(bucket)) {
        r.Problem("S3_BUCKETS", *text,
                  "expected bucket names (letters, digits, . - _) separated by commas");
        c.s3_buckets.clear();
        break;
      }
      c.s3_buckets.emplace_back(bucket);
    }
  }
  r.Number("URL_CACHE_MAX_BYTES", c.url_cache_max_bytes, ParseSize, 1,
           std::numeric_limits<std::uint64_t>::max());
  r.Number("JPEG_MAX_SCANS", c.jpeg_max_scans, ParseCount, 1, 1000000);
  r.Bool("JPEG_BANDED_DECODE", c.jpeg_banded_decode);
  r.Bool("UPLOAD_FOLLOW_SYMLINKS", c.upload_follow_symlinks);
  r.Bool("PRESIGN_REQUIRES_MARKS", c.presign_requires_marks);

  c.aws_region_name = r.Get("AWS_REGION_NAME").value_or("");
  c.redis_url = r.Get("REDIS_URL").value_or("localhost:6379");
  c.redis_username = r.Get("REDIS_USERNAME").value_or("");
  c.redis_password = r.Get("REDIS_PASSWORD").value_or("");
  for (const auto& [name, value] : vars) {
    if (name.starts_with("AWS_") || name.starts_with("S3_") || name == "HOME")
      c.s3_environment.emplace(name, value);
  }

  if (!r.problems().empty()) return Invalid(r.problems());
  return c;
}

Result<Config> LoadFromEnvironment() {
  rlimit limit{};
  std::uint64_t open_files = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    open_files = limit.rlim_cur;
  else if (limit.rlim_cur == RLIM_INFINITY)
    open_files = std::numeric_limits<std::uint64_t>::max();
  return Load(ProcessVariables(), open_files);
}

std::string SettingsHelp(std::size_t width) {
  constexpr std::size_t kIndent = 6;
  std::string out;
  for (const SettingInfo& s : kSettings) {
    out += "  ";
    out += s.name;
    out += " (default: ";
    out += s.default_text;
    out += ")\n";
    // Wrap the meaning at word boundaries.
    std::string_view words = s.meaning;
    std::string line(kIndent, ' ');
    while (!words.empty()) {
      auto space = words.find(' ');
      std::string_view word = words.substr(0, space);
      if (line.size() > kIndent && line.size() + 1 + word.size() > width) {
        out += line + "\n";
        line.assign(kIndent, ' ');
      }
      if (line.size() > kIndent) line.push_back(' ');
      line.append(word);
      words = space == std::string_view::npos ? std::string_view() : words.substr(space + 1);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace qel::config
