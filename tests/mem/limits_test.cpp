/*
 * Checks how a memory limit is found in cgroup files, how a default budget follows from that
 * limit, and how the largest socket send buffer is read from a text file. The tests that need
 * files write them into a temporary tree and pass its paths to the code under test, so the
 * machine's own settings play no part. The budget test works on plain numbers.
 */
#include "mem/limits.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace qel::mem {
namespace {

namespace fs = std::filesystem;

// A made-up /proc/self/cgroup and cgroup mounts, in a folder removed after.
class CgroupTree {
 public:
  CgroupTree() {
    // mkdtemp fills in the X's in place, so the template has to be a writable array and not a
    // string literal.
    char dir[] = "/tmp/qel-cgroup-XXXXXX";
    root_ = ::mkdtemp(dir);
  }
  ~CgroupTree() { fs::remove_all(root_); }
  // The parent folders come first because ofstream creates none. The stream is a temporary, closed
  // at the end of its statement, so the text is on disk before a reader opens the file.
  void Write(const std::string& relative, const std::string& text) const {
    const fs::path path = fs::path(root_) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }
  // The paths are given whether or not anything was written there; a case leaves out a hierarchy
  // by writing no file under it.
  CgroupPaths Paths() const {
    return CgroupPaths{root_ + "/proc/cgroup", root_ + "/unified", root_ + "/memory"};
  }

 private:
  std::string root_;
};

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

TEST(CgroupLimitTest, ReadsTheSmallestLimitOfTheGroupAndThoseAboveIt) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::optional<std::uint64_t> limit;
  };
  // This is 2^63 - 4096: v1 has no word like "max" for no limit, so such a huge number must come
  // out as nullopt.
  const std::string v1_unlimited = "9223372036854771712\n";
  const Case cases[] = {
      {"v2, the group's own limit",
       {{"proc/cgroup", "0::/system.slice/qel.service\n"},
        {"unified/system.slice/qel.service/memory.max", "268435456\n"},
        {"unified/system.slice/memory.max", "max\n"}},
       256 * kMiB},
      {"v2, a parent's limit is smaller",
       {{"proc/cgroup", "0::/system.slice/qel.service\n"},
        {"unified/system.slice/qel.service/memory.max", "max\n"},
        {"unified/system.slice/memory.max", "134217728\n"}},
       128 * kMiB},
      {"v2 in a container: only the namespace's root is mounted",
       {{"proc/cgroup", "0::/kubepods/pod1/abc\n"}, {"unified/memory.max", "536870912\n"}},
       512 * kMiB},
      {"v2 without limits",
       {{"proc/cgroup", "0::/user.slice\n"}, {"unified/user.slice/memory.max", "max\n"}},
       std::nullopt},
      {"v1, memory among other controllers",
       {{"proc/cgroup", "5:cpu,cpuacct:/docker/x\n4:memory,hugetlb:/docker/x\n0::/\n"},
        {"memory/docker/x/memory.limit_in_bytes", "1073741824\n"},
        {"memory/memory.limit_in_bytes", v1_unlimited}},
       1024 * kMiB},
      {"v1 unlimited",
       {{"proc/cgroup", "4:memory:/\n"}, {"memory/memory.limit_in_bytes", v1_unlimited}},
       std::nullopt},
      {"hybrid: v2 has no memory controller, v1 does",
       {{"proc/cgroup", "0::/a\n7:memory:/a\n"}, {"memory/a/memory.limit_in_bytes", "67108864\n"}},
       64 * kMiB},
      {"a value that is not a number",
       {{"proc/cgroup", "0::/a\n"}, {"unified/a/memory.max", "lots\n"}},
       std::nullopt},
      {"no cgroup file", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, so that a limit written by one case can't be found by the next.
    CgroupTree tree;
    for (const auto& [path, text] : c.files) tree.Write(path, text);
    EXPECT_EQ(CgroupMemoryLimit(tree.Paths()), c.limit);
  }
}

// Half the limit, held between 16 and 768 MiB: 1536 gives 768 and 8192 still does, 100 gives 50,
// and 20 would give 10 but is raised to 16. A limit of 0 also gives 16, unlike no limit, which
// gives 768.
TEST(CgroupLimitTest, TheDefaultBudgetIsHalfASmallLimit) {
  struct Case {
    std::optional<std::uint64_t> limit;
    std::uint64_t budget;
  };
  const Case cases[] = {
      {std::nullopt, 768 * kMiB},
      {8192 * kMiB, 768 * kMiB},
      {1536 * kMiB, 768 * kMiB},
      {1024 * kMiB, 512 * kMiB},
      {100 * kMiB, 50 * kMiB},
      {20 * kMiB, 16 * kMiB},
      {0, 16 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "none");
    EXPECT_EQ(DefaultBudgetBytes(c.limit), c.budget);
  }
}

// 6291456 is 6 MiB. With only two fields, or no file, the answer falls back to 4 MiB.
TEST(CgroupLimitTest, TheSendBufferLimitIsTheThirdFieldOfTcpWmem) {
  CgroupTree tree;
  tree.Write("wmem", "4096\t16384\t6291456\n");
  tree.Write("short", "4096 16384\n");
  EXPECT_EQ(SocketSendBufferMax(tree.Path("wmem")), 6 * kMiB);
  EXPECT_EQ(SocketSendBufferMax(tree.Path("short")), 4 * kMiB);
  EXPECT_EQ(SocketSendBufferMax(tree.Path("missing")), 4 * kMiB);
}

}  // namespace
}  // namespace qel::mem
