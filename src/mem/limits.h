#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qel::mem {

// Where the process's control group tells its memory limit; the defaults
// are the system's own, tests point them at a tree of their own.
struct CgroupPaths {
  std::string self_cgroup = "/proc/self/cgroup";      // lines "id:controllers:path"
  std::string unified_root = "/sys/fs/cgroup";        // cgroup v2: <root><path>/memory.max
  std::string memory_root = "/sys/fs/cgroup/memory";  // cgroup v1: memory.limit_in_bytes
};

// The memory limit of the process's control group, in bytes: the smallest
// limit set on its group or any group above it that is visible (in a
// container, the group's root is often all that is mounted), cgroup v2 first,
// then v1. None when no limit is set or nothing can be read.
std::optional<std::uint64_t> CgroupMemoryLimit(const CgroupPaths& paths = {});

// The memory budget when none is configured: 768 MiB, or half the control
// group's limit when that is smaller, as the rest of the process (its code,
// connections, caches, the allocator's slack) needs room too. Never below
// 16 MiB, so that one picture or read can still be admitted.
inline constexpr std::uint64_t kDefaultBudgetBytes = std::uint64_t{768} << 20;
inline constexpr std::uint64_t kSmallestDefaultBudgetBytes = std::uint64_t{16} << 20;
std::uint64_t DefaultBudgetBytes(std::optional<std::uint64_t> cgroup_limit);

// The most a TCP socket's send buffer grows to (the third field of
// net.ipv4.tcp_wmem): what the kernel may take in of an answer that its
// client does not read. 4 MiB, Linux's default, when it cannot be read.
std::uint64_t SocketSendBufferMax(const std::string& tcp_wmem = "/proc/sys/net/ipv4/tcp_wmem");

}  // namespace qel::mem
