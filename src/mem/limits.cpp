/*
 * Works out memory figures from what Linux reports in small text files. The control group list
 * gives the process's group for v2 and v1; from that group's directory a walk up to the root keeps
 * the smallest limit it can read, and half of it, within bounds, becomes the default budget. Files
 * that are absent or malformed count as no limit or fall back to a default, so callers see no
 * errors.
 */
#include "mem/limits.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace qel::mem {

namespace {

std::optional<std::string> FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// A limit file's value; none for "max" (v2), for what cannot be read, and
// for v1's "no limit", which is the largest page-aligned 63-bit number.
std::optional<std::uint64_t> LimitIn(const std::string& path) {
  auto line = FirstLine(path);
  if (!line) return std::nullopt;
  std::string_view text(*line);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  std::uint64_t value = 0;
  // The number must fill the whole text: "max" fails to parse, and "12x" leaves a rest.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value >= (std::uint64_t{1} << 62)) return std::nullopt;
  return value;
}

// The smallest limit in `file` of the group at `path` beneath `root` and of
// every group above it up to the root.
std::optional<std::uint64_t> SmallestUp(const std::string& root, std::string path,
                                        const std::string& file) {
  std::optional<std::uint64_t> smallest;
  // "/a/b" tries root/a/b, then root/a, then root. A directory that does not exist just gives no
  // limit, so the walk still reaches the root.
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::string dir = path == "/" || path.empty() ? root : root + path;
    if (auto limit = LimitIn(dir + "/" + file); limit && (!smallest || *limit < *smallest))
      smallest = limit;
    if (path == "/" || path.empty()) break;
    const std::size_t slash = path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  return smallest;
}

}  // namespace

std::optional<std::uint64_t> CgroupMemoryLimit(const CgroupPaths& paths) {
  std::ifstream in(paths.self_cgroup);
  std::string line;
  std::optional<std::string> unified, v1_memory;
  while (std::getline(in, line)) {
    const std::size_t first = line.find(':');
    // Only the first two colons separate fields; the path may hold more.
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    // The v2 entry looks like "0::/group": id 0 and no controllers.
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      unified = path;
      continue;
    }
    std::stringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');)
      if (name == "memory") v1_memory = path;
  }
  // Both kinds may be listed at once, so a v2 group without a limit still leaves v1 to be asked.
  if (unified) {
    if (auto limit = SmallestUp(paths.unified_root, *unified, "memory.max")) return limit;
  }
  if (v1_memory) return SmallestUp(paths.memory_root, *v1_memory, "memory.limit_in_bytes");
  return std::nullopt;
}

std::uint64_t SocketSendBufferMax(const std::string& tcp_wmem) {
  constexpr std::uint64_t kLinuxDefault = std::uint64_t{4} << 20;
  std::ifstream in(tcp_wmem);
  std::uint64_t least = 0, initial = 0, most = 0;
  if (!(in >> least >> initial >> most) || most == 0) return kLinuxDefault;
  return most;
}

std::uint64_t DefaultBudgetBytes(std::optional<std::uint64_t> cgroup_limit) {
  if (!cgroup_limit) return kDefaultBudgetBytes;
  // A limit of 1 GiB gives 512 MiB, 4 GiB gives the full 768 MiB, and 20 MiB gives 16 MiB, which
  // is more than half.
  return std::clamp(*cgroup_limit / 2, kSmallestDefaultBudgetBytes, kDefaultBudgetBytes);
}

}  // namespace qel::mem
