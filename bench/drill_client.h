#pragma once

// What the drills against real peers share: a qel client over loopback
// (saves, presigns, presigned URLs fetched as a browser would), bytes from
// a seed, and the machine's load for the report.

#include <sched.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

#include "integration/service.h"
#include "support/http_wire.h"
#include "support/loopback_curl.h"

namespace qel::bench {

using Clock = std::chrono::steady_clock;

inline double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

inline int EnvInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

using testing::Pattern;

// The whole POST /save request for `bytes` at `path` (a URL-safe path).
inline std::string SaveRequest(const std::string& path, const std::string& bytes) {
  return testing::Post(
      "/save", R"({"path":")" + path + R"(","content":")" + testing::Base64Encode(bytes) + "\"}");
}

inline std::pair<int, std::string> Ask(int port, const std::string& raw) {
  return testing::wire::RequestOnce(port, raw, std::chrono::seconds(120));
}

// GET /presign of `path`: {status, URL} (the URL "" unless 200 with a JSON string).
inline std::pair<int, std::string> Presign(int port, const std::string& path) {
  auto [status, body] = Ask(port, testing::Get("/presign?path=" + path));
  boost::system::error_code ec;
  auto value = boost::json::parse(body, ec);
  if (status != 200 || ec || !value.is_string()) return {status, ""};
  return {status, std::string(value.as_string())};
}

using testing::CurlGet;
using testing::Fetched;

// The cores this process may run on (its affinity, as taskset sets it).
inline int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  return CPU_COUNT(&set);
}

// The 1, 5 and 15 minute load averages, as /proc/loadavg gives them.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace qel::bench
