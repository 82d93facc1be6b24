#pragma once

// What the benches read of a running service and of their samples: fields of
// /proc/PID/status (threads, memory) and quantiles of timings.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace qel::bench {

// The number after `field` ("Threads:", "VmRSS:", "VmHWM:") in the process's
// status; -1 when the process or the field is gone.
inline long StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  return -1;
}

inline int Threads(pid_t pid) {
  return static_cast<int>(StatusField(pid, "Threads:"));
}

inline double MiB(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

inline double Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The value below which a share `q` (0 to 1) of `values` lies; -1 for none.
inline double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<size_t>(q * static_cast<double>(values.size())))];
}

// A build a bench measures: this one (binary "", the harness's own), or the
// one BASE_QEL names, measured in the same run for comparison.
struct Build {
  std::string label, binary;
};

inline std::vector<Build> BuildsToCompare() {
  std::vector<Build> builds{{"this", ""}};
  if (const char* base = std::getenv("BASE_QEL"); base && *base) builds.push_back({"base", base});
  return builds;
}

}  // namespace qel::bench
