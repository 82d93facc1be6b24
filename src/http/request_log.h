#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace qel::http {

// A duration as short text: "0s", "850ns", "12.5µs", "1.234567ms", "1.5s",
// "1m30.5s", "1h0m0s"; fractions without trailing zeros, a leading "-" when
// negative.
std::string FormatDuration(std::chrono::nanoseconds d);

// What the request log records of one finished request. The views must
// outlive the call that formats the entry.
struct RequestLogEntry {
  std::chrono::system_clock::time_point end;
  int status = 0;
  std::chrono::nanoseconds latency{0};
  std::string_view client_ip;
  std::string_view method;
  std::string_view path;  // percent-decoded
  std::string_view raw_query;
  bool has_query = false;
  std::vector<std::string> errors;  // failures attached to the request
};

// One request log line, line feed included, followed by one line per error:
//   [HTTP] 2026/12/20 - 20:29:14 | 200 |       1.2345ms |       127.0.0.1 | GET      "/get?path=x"
// The time is local. With `colour`, the status and the method (each with the
// blanks around it) are wrapped in ANSI colour sequences.
std::string FormatRequestLogLine(const RequestLogEntry& entry, bool colour);

// Whether the log on `fd` gets colours: it is a terminal and `term` (the value
// of TERM, possibly null) is not "dumb".
bool ShouldColour(int fd, const char* term);

// Writes `line` to `fd` in a single write, so that lines of concurrent requests
// never interleave; retries only after an interruption or a short write.
// Failures are ignored.
void WriteRequestLogLine(int fd, const std::string& line);

}  // namespace qel::http
