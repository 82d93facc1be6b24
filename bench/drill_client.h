#pragma once

// What the drills against real peers share: a qel client over loopback
// (saves, presigns, presigned URLs fetched as a browser would), bytes from
// a seed, and the machine's load for the report.

#include <curl/curl.h>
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

// `size` bytes that differ for every seed.
inline std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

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

struct Fetched {
  long status = 0;
  std::string body;
  std::string error;
};

// A GET with libcurl's defaults, as a client of a presigned URL sends it.
// Refuses anything but http://127.0.0.1.
inline Fetched CurlGet(const std::string& url) {
  Fetched out;
  if (url.rfind("http://127.0.0.1:", 0) != 0) {
    out.error = "not a loopback URL: " + url;
    return out;
  }
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* sink) {
        static_cast<std::string*>(sink)->append(data, size * count);
        return size * count;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  const CURLcode result = curl_easy_perform(curl);
  if (result != CURLE_OK) out.error = curl_easy_strerror(result);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(curl);
  return out;
}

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
