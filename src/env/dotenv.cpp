#include "env/dotenv.h"

#include "sys/system_error_text.h"
#include "sys/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>

namespace qel::env {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string_view TrimWhiteSpace(std::string_view s) {
  while (!s.empty() && IsWhiteSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsWhiteSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Values are trimmed of spaces only: a tab at either end belongs to the value.
std::string_view TrimSpaces(std::string_view s) {
  const std::size_t first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// True for lines that carry no entry at all. Only spaces may precede a
// comment's '#'; "\t#" is not a comment line and so fails as malformed.
bool IsSkipped(std::string_view line) {
  if (TrimWhiteSpace(line).empty()) return true;
  const std::size_t first = line.find_first_not_of(' ');
  return line[first] == '#';
}

// Cuts the line at every '#' and keeps the pieces that lie inside quotes. A
// piece holding exactly one quote of either kind toggles the quoted state; the
// test is per piece, so quotes of the two kinds are not told apart.
std::string StripComment(std::string_view line) {
  if (line.find('#') == std::string_view::npos) return std::string(line);
  std::string out;
  bool quoted = false;
  bool first = true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = line.find('#', start);
    const std::string_view piece =
        line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const bool was_quoted = quoted;
    if (std::count(piece.begin(), piece.end(), '"') == 1 ||
        std::count(piece.begin(), piece.end(), '\'') == 1) {
      quoted = !quoted;
    }
    if (first || quoted || was_quoted) {
      if (!first) out += '#';
      out += piece;
    }
    first = false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string_view ParseKey(std::string_view raw) {
  std::string_view key = TrimWhiteSpace(raw);
  constexpr std::string_view kExport = "export";
  if (key.size() > kExport.size() && key.starts_with(kExport) &&
      IsWhiteSpace(key[kExport.size()])) {
    key = TrimWhiteSpace(key.substr(kExport.size()));
  }
  return key;
}

// Resolves the escapes of a double-quoted value. "\$" is kept whole so that
// expansion sees it and treats the '$' as literal; a trailing lone backslash
// escapes nothing and stays.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char next = s[++i];
    switch (next) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case '$':
        out += "\\$";
        break;
      default:
        out += next;
    }
  }
  return out;
}

using Known = std::unordered_map<std::string, std::size_t>;

// Replaces $NAME and ${NAME} with the value NAME had in `pairs` (empty if
// none). "\$" yields a literal '$'; any '$' that starts no name stays as is,
// e.g. "$x", "${x}", "${A" or a '$' at the end. What expansions add is taken
// from `budget`; nullopt when it would run out.
std::optional<std::string> Expand(std::string_view s, const Pairs& pairs, const Known& known,
                                  std::size_t& budget) {
  const auto lookup = [&](std::string_view name) -> std::string_view {
    const auto it = known.find(std::string(name));
    return it == known.end() ? std::string_view() : std::string_view(pairs[it->second].second);
  };
  const auto name_end = [&](std::size_t from) {
    while (from < s.size() && IsNameChar(s[from])) ++from;
    return from;
  };
  std::string out;
  out.reserve(s.size());
  bool over_budget = false;
  const auto append = [&](std::string_view value) {
    if (value.size() > budget) {
      over_budget = true;
      return;
    }
    budget -= value.size();
    out += value;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\' && i + 1 < s.size() && s[i + 1] == '$') {
      out += '$';
      i += 2;
      continue;
    }
    if (c == '$' && i + 1 < s.size()) {
      if (s[i + 1] == '{') {
        const std::size_t end = name_end(i + 2);
        if (end > i + 2 && end < s.size() && s[end] == '}') {
          append(lookup(s.substr(i + 2, end - i - 2)));
          if (over_budget) return std::nullopt;
          i = end + 1;
          continue;
        }
      } else {
        const std::size_t end = name_end(i + 1);
        if (end > i + 1) {
          append(lookup(s.substr(i + 1, end - i - 1)));
          if (over_budget) return std::nullopt;
          i = end;
          continue;
        }
      }
    }
    out += c;
    ++i;
  }
  return out;
}

std::optional<std::string> ParseValue(std::string_view raw, const Pairs& pairs, const Known& known,
                                      std::size_t& budget) {
  const std::string_view value = TrimSpaces(raw);
  if (value.size() < 2) return std::string(value);
  const char open = value.front();
  if ((open == '\'' || open == '"') && value.back() == open) {
    const std::string_view inner = value.substr(1, value.size() - 2);
    if (open == '\'') return std::string(inner);
    return Expand(Unescape(inner), pairs, known, budget);
  }
  return Expand(value, pairs, known, budget);
}

std::string LineError(std::size_t number, std::string_view what) {
  return "line " + std::to_string(number) + " " + std::string(what);
}

Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int error = errno;
    return Error{"open " + path + ": " + SystemErrorText(error),
                 error == ENOENT ? ErrorCode::kNotFound : ErrorCode::kUnknown};
  }
  std::string data;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{"read " + path + ": " + SystemErrorText(errno)};
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

bool EnvironmentCanHold(const std::string& key, const std::string& value) {
  return !key.empty() && key.find('=') == std::string::npos &&
         key.find('\0') == std::string::npos && value.find('\0') == std::string::npos;
}

}  // namespace

Result<Pairs> ParseDotEnv(std::string_view text) {
  // Every line is checked for length before any is parsed, so an overlong line
  // fails the text even after a malformed one.
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(start);
      end = text.size();
    } else {
      line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    if (line.size() > kMaxLineBytes) {
      return Error{LineError(lines.size() + 1,
                             "is longer than " + std::to_string(kMaxLineBytes) + " bytes")};
    }
    lines.push_back(line);
    start = end + 1;
  }

  Pairs pairs;
  Known known;
  std::size_t budget = kMaxExpandedBytes;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    if (IsSkipped(lines[n])) continue;
    const std::string line = StripComment(lines[n]);
    const std::size_t sep = line.find_first_of("=:");
    if (sep == std::string::npos) return Error{LineError(n + 1, "has no '=' or ':'")};
    std::string key(ParseKey(std::string_view(line).substr(0, sep)));
    std::optional<std::string> expanded =
        ParseValue(std::string_view(line).substr(sep + 1), pairs, known, budget);
    if (!expanded) {
      return Error{LineError(n + 1, "expands the file's values beyond " +
                                        std::to_string(kMaxExpandedBytes) + " bytes")};
    }
    std::string value = std::move(*expanded);
    const auto [it, inserted] = known.try_emplace(key, pairs.size());
    if (inserted) {
      pairs.emplace_back(std::move(key), std::move(value));
    } else {
      pairs[it->second].second = std::move(value);
    }
  }
  return pairs;
}

Status LoadDotEnv(const std::string& path) {
  Result<std::string> text = ReadWholeFile(path);
  if (!text) return text.error();
  Result<Pairs> pairs = ParseDotEnv(*text);
  if (!pairs) return Error{path + ": " + pairs.error().message};
  Status status;
  for (const auto& [key, value] : *pairs) {
    if (!EnvironmentCanHold(key, value)) continue;
    // overwrite = 0: a variable already present, even empty, keeps its value.
    if (::setenv(key.c_str(), value.c_str(), 0) != 0 && status.ok()) {
      status = Error{"setenv " + key + ": " + SystemErrorText(errno)};
    }
  }
  return status;
}

}  // namespace qel::env
