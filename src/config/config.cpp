#include "config/config.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

// POSIX leaves the declaration of this variable to the program, and it must stay outside the
// namespaces to name the C library's object.
extern char** environ;

namespace qel::config {
namespace {

Error Invalid(std::string text) {
  return Error{std::move(text), ErrorCode::kInvalidArgument};
}

// An empty text is refused, so a bare suffix such as "KiB" or "h" fails once the suffix has been
// cut off. Signs, spaces and decimal points fail too.
bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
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

// Collects the problems of one Load.
class Reader {
 public:
  // Keeps a reference to the map, so the map has to outlive the reader.
  explicit Reader(const Variables& vars) : vars_(vars) {}

  // The value, or nullopt when unset or empty.
  std::optional<std::string> Get(const char* name) const {
    const auto it = vars_.find(name);
    if (it == vars_.end() || it->second.empty()) return std::nullopt;
    return it->second;
  }

  // Echoes the value as given, so callers pass "..." in place of text that may hold control
  // characters. Problems are separated by newlines with none at the end, which lets the joined
  // text serve directly as one error message.
  void Problem(const char* name, const std::string& value, const std::string& why) {
    if (!problems_.empty()) problems_.push_back('\n');
    problems_ += std::string(name) + "=" + value + ": " + why;
  }
  // For values that must not be echoed.
  void SecretProblem(const char* name, const std::string& why) {
    if (!problems_.empty()) problems_.push_back('\n');
    problems_ += std::string(name) + ": " + why;
  }

  // Leaves `out` untouched when the variable is unset, empty or refused, so whatever the caller
  // stored there beforehand is the default. Both bounds are inclusive. `highest` must fit in T,
  // because the final cast does not check.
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

  // The same contract as Number: inclusive bounds, and `out` keeps its default unless the value is
  // accepted. Messages give the bounds in seconds, whatever unit the user wrote.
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

  // Matching is exact and case-sensitive: "True" or "yes" is reported as a problem and does not
  // count as false.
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

  void Text(const char* name, std::string& out, const TextRule& rule) {
    auto text = Get(name);
    if (!text) return;
    if (rule.accepts == nullptr || rule.accepts(*text)) {
      out = *text;
      return;
    }
    switch (rule.echo) {
      case TextRule::Echo::kValue:
        return Problem(name, *text, rule.why);
      case TextRule::Echo::kValueIfPrintable:
        return Problem(name, IsHeaderSafe(*text) ? *text : "...", rule.why);
      case TextRule::Echo::kNever:
        return SecretProblem(name, rule.why);
    }
  }

  template <typename T, std::size_t N>
  void Pick(const char* name, T& out, const Choice<T> (&choices)[N]) {
    auto text = Get(name);
    if (!text) return;
    std::string expected = "expected ";
    for (std::size_t i = 0; i < N; ++i) {
      if (choices[i].name == *text) {
        out = choices[i].value;
        return;
      }
      if (i > 0) expected += i + 1 == N ? " or " : ", ";
      expected += choices[i].name;
    }
    Problem(name, *text, expected);
  }

  void Address(const char* name, ListenAddress& out) {
    std::optional<ListenAddress> read;
    Address(name, read);
    if (read) out = std::move(*read);
  }
  void Address(const char* name, std::optional<ListenAddress>& out) {
    auto text = Get(name);
    if (!text) return;
    auto parsed = ParseListenAddress(*text);
    if (parsed)
      out = std::move(*parsed);
    else
      Problem(name, *text, parsed.error().message);
  }

  void List(const char* name, std::vector<std::string>& out, const ListRule& rule) {
    auto text = Get(name);
    if (!text) return;
    std::vector<std::string_view> names = SplitNames(*text);
    if (rule.trailing_comma && text->back() == ',') names.pop_back();
    std::vector<std::string> taken;
    for (std::string_view each : names) {
      if (!rule.accepts(each)) return Problem(name, *text, rule.why);
      taken.emplace_back(each);
    }
    out = std::move(taken);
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
constexpr Suffix kSizeSuffixes[] = {
    {"KiB", kKiB},
    {"MiB", kMiB},
    {"GiB", kGiB},
    {"TiB", kGiB << 10},
};

// A default as the parsers read it back: the largest suffix that divides it.
std::string SizeText(std::uint64_t bytes) {
  for (auto it = std::rbegin(kSizeSuffixes); it != std::rend(kSizeSuffixes); ++it)
    if (bytes > 0 && bytes % it->factor == 0)
      return std::to_string(bytes / it->factor) + std::string(it->text);
  return std::to_string(bytes);
}
std::string DurationText(std::chrono::seconds duration) {
  const auto s = duration.count();
  return s > 0 && s % 3600 == 0 ? std::to_string(s / 3600) + "h" : std::to_string(s);
}
std::string PlainText(std::string_view text) {
  return text.empty() ? "none" : std::string(text);
}
template <typename T, std::size_t N>
std::string ChoiceText(const Choice<T> (&choices)[N], T value) {
  for (const Choice<T>& choice : choices)
    if (choice.value == value) return std::string(choice.name);
  return "none";
}

// A row of the table: what --help shows, and how Load reads it (null for
// what is handed on unread).
struct Entry {
  std::string name;
  std::string default_text;
  std::string meaning;
  SettingInfo::Kind kind;
  unsigned scope;
  void (*read)(Reader&, Config&);
};

const std::vector<Entry>& Entries() {
  using Kind = SettingInfo::Kind;
  static const std::vector<Entry> entries = [] {
    std::vector<Entry> rows;
    const auto add = [&rows](const char* name, Kind kind, unsigned scope, std::string_view shown,
                             std::string value_text, const char* meaning,
                             void (*read)(Reader&, Config&)) {
      rows.push_back(Entry{name, shown.empty() ? std::move(value_text) : std::string(shown),
                           meaning, kind, scope, read});
    };
#define QEL_SIZE(NAME, field, value, lowest, highest, scope, shown, meaning) \
  add(#NAME, Kind::kSize, scope, shown, SizeText(defaults::field), meaning,  \
      [](Reader& r, Config& c) { r.Number(#NAME, c.field, ParseSize, lowest, highest); });
#define QEL_COUNT(NAME, field, type, value, lowest, highest, scope, shown, meaning) \
  add(#NAME, Kind::kCount, scope, shown, std::to_string(defaults::field), meaning,  \
      [](Reader& r, Config& c) { r.Number(#NAME, c.field, ParseCount, lowest, highest); });
#define QEL_DURATION(NAME, field, value, lowest, highest, scope, shown, meaning)                 \
  add(#NAME, Kind::kDuration, scope, shown, DurationText(defaults::field), meaning,              \
      [](Reader& r, Config& c) {                                                                 \
        r.Duration(#NAME, c.field, std::chrono::seconds(lowest), std::chrono::seconds(highest)); \
      });
#define QEL_BOOL(NAME, field, value, scope, shown, meaning)                          \
  add(#NAME, Kind::kBool, scope, shown, defaults::field ? "true" : "false", meaning, \
      [](Reader& r, Config& c) { r.Bool(#NAME, c.field); });
#define QEL_TEXT(NAME, field, value, rule, scope, shown, meaning)            \
  add(#NAME, Kind::kText, scope, shown, PlainText(defaults::field), meaning, \
      [](Reader& r, Config& c) { r.Text(#NAME, c.field, rule); });
#define QEL_ENUM(NAME, field, type, value, choices, scope, shown, meaning)             \
  add(#NAME, Kind::kEnum, scope, shown, ChoiceText(choices, defaults::field), meaning, \
      [](Reader& r, Config& c) { r.Pick(#NAME, c.field, choices); });
#define QEL_ADDRESS(NAME, field, value, scope, shown, meaning)                    \
  add(#NAME, Kind::kAddress, scope, shown, std::string(defaults::field), meaning, \
      [](Reader& r, Config& c) { r.Address(#NAME, c.field); });
#define QEL_OPTIONAL_ADDRESS(NAME, field, scope, shown, meaning) \
  add(#NAME, Kind::kAddress, scope, shown, "none", meaning,      \
      [](Reader& r, Config& c) { r.Address(#NAME, c.field); });
#define QEL_LIST(NAME, field, rule, scope, shown, meaning) \
  add(#NAME, Kind::kList, scope, shown, "none", meaning,   \
      [](Reader& r, Config& c) { r.List(#NAME, c.field, rule); });
#define QEL_PASSED(NAME, scope, shown, meaning) \
  add(#NAME, Kind::kPassed, scope, shown, "none", meaning, nullptr);
#include "config/settings.def"
    return rows;
  }();
  return entries;
}

// How --help names a setting's type and where it applies.
std::string KindAndScope(const SettingInfo& s) {
  // In the order of SettingInfo::Kind.
  static constexpr std::string_view kKinds[] = {"size",          "number", "duration",
                                                "true or false", "text",   "choice",
                                                "address",       "list",   "read by the S3 client"};
  static_assert(std::size(kKinds) == static_cast<std::size_t>(SettingInfo::Kind::kPassed) + 1);
  std::string text(kKinds[static_cast<std::size_t>(s.kind)]);
  if ((s.scope & kS3Store) != 0 && (s.scope & kRedis) != 0)
    text += "; S3 store with Redis";
  else if ((s.scope & kS3Store) != 0)
    text += "; S3 store";
  else if ((s.scope & kRedis) != 0)
    text += "; Redis";
  else if ((s.scope & kLocalStore) != 0)
    text += "; local store";
  else if ((s.scope & kMemoryCache) != 0)
    text += "; in-memory URL cache";
  return "[" + text + "]";
}

}  // namespace

// A header value may not carry control characters: they would end the header
// or split the answer.
bool IsHeaderSafe(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would fail the 0x20 test; the cast
    // lets UTF-8 text through. Tab is the one control character accepted.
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

bool IsCheckedBucket(std::string_view name) {
  return !name.empty() && name.find_first_of("/ ") == std::string_view::npos;
}

Result<std::uint64_t> ParseCount(std::string_view text) {
  // std::from_chars would stop at the first non-digit and accept "12x" as 12. Checking the digits
  // first leaves overflow as the one way the conversion can fail, which is what makes the message
  // after it accurate.
  if (!AllDigits(text)) return Invalid("expected a whole number");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return Invalid("number too large");
  return value;
}

Result<std::uint64_t> ParseSize(std::string_view text) {
  std::uint64_t factor = 1;
  for (const Suffix& s : kSizeSuffixes) {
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

// Takes one number with at most one unit: "24h" gives 24 x 3600 = 86400 seconds, and no unit means
// seconds. "1h30m" is refused, since cutting the "m" leaves "1h30", which is not all digits.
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
  // The error is wrapped anew because `count` is a Result of another value type than the one
  // returned here.
  if (!count) return Error{count.error()};
  // Anything beyond a century is a typo, and larger values would overflow
  // the clocks they are added to.
  constexpr std::uint64_t kCentury = std::uint64_t{100} * 365 * 86400;
  // Compared before multiplying, so the product cannot overflow. A century is 3153600000 seconds,
  // hence "876000h" is the longest value accepted in hours. This also keeps the cast to a signed
  // count within range.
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
  out.text = std::string(text);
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
  static const std::vector<SettingInfo> shown = [] {
    std::vector<SettingInfo> infos;
    for (const Entry& e : Entries()) {
      if ((e.scope & kHidden) != 0) continue;
      infos.push_back({e.name.c_str(), e.default_text.c_str(), e.meaning.c_str(), e.kind, e.scope});
    }
    return infos;
  }();
  return shown;
}

// Sets 256 descriptors aside for everything but connections: a limit of 1024 gives 768. A limit of
// 256 or less gives no room and is raised to 16, and an unlimited one is cut to 1000000.
std::size_t DefaultMaxConnections(std::uint64_t open_files) {
  constexpr std::uint64_t kReserve = 256;
  // The comparison keeps the unsigned subtraction from wrapping to a huge number when the limit is
  // below the reserve.
  const std::uint64_t room = open_files > kReserve ? open_files - kReserve : 0;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(room, 16, 1000000));
}

std::uint64_t OpenFilesLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::uint64_t>::max();
  return limit.rlim_cur;
}

// Copies the environment, so later changes to it do not show in the result. It must not run while
// another thread changes the environment, which this loop reads without a lock.
Variables ProcessVariables() {
  Variables vars;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    // Splits at the first equals sign, so "A=b=c" gives the name "A" and the value "b=c". Entries
    // without one are skipped.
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
  for (const Entry& e : Entries())
    if (e.read != nullptr) e.read(r, c);

  // Defaults that follow other values.
  c.upload_path_given = r.Get("UPLOAD_PATH").has_value();
  if (!r.Get("IMAGE_PIXEL_BUDGET")) c.image_pixel_budget = 2 * c.max_image_pixels;
  if (!r.Get("MAX_CONNECTIONS")) c.max_connections = DefaultMaxConnections(open_files);
  if (!r.Get("S3_SPOOL_DIR") && !c.state_directory.empty()) {
    // A service manager's state directory; the first when it names several.
    c.s3_spool_dir = c.state_directory.substr(0, c.state_directory.find(':')) + "/s3-spool";
  }

  // Values that must agree.
  if (c.admin_addr && c.admin_addr->port == c.listen_addr.port) {
    r.Problem("ADMIN_ADDR", c.admin_addr->text, "must not use the port of LISTEN_ADDR");
    c.admin_addr.reset();
  }

  for (const auto& [name, value] : vars) {
    if (name.starts_with("AWS_") || name.starts_with("S3_") || name == "HOME")
      c.s3_environment.emplace(name, value);
  }

  if (!r.problems().empty()) return Invalid(r.problems());
  return c;
}

Result<Config> LoadFromEnvironment() {
  return Load(ProcessVariables(), OpenFilesLimit());
}

std::string SettingsHelp(std::size_t width) {
  constexpr std::size_t kIndent = 6;
  std::string out;
  for (const SettingInfo& s : AllSettings()) {
    out += "  ";
    out += s.name;
    out += " (default: ";
    out += s.default_text;
    out += ")\n";
    // Wrap the meaning at word boundaries.
    const std::string meaning = std::string(s.meaning) + " " + KindAndScope(s);
    std::string_view words = meaning;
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
