#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sys/mutex.h"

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
  // For the JSON form only; the text line leaves them out.
  std::uint64_t bytes_out = 0;     // body bytes sent
  std::string_view user_agent;     // User-Agent, empty when none
  std::string_view forwarded_for;  // X-Forwarded-For as sent, empty when none
  std::string_view request_id;     // X-Request-Id as sent, empty when none
};

// One request log line, line feed included, followed by one line per error:
//   [HTTP] 2026/12/20 - 20:29:14 | 200 |       1.2345ms |       127.0.0.1 | GET      "/get?path=x"
// The time is local. With `colour`, the status and the method (each with the
// blanks around it) are wrapped in ANSI colour sequences.
std::string FormatRequestLogLine(const RequestLogEntry& entry, bool colour);

// The same request as one JSON object on a line of its own (line feed
// included), errors inside it:
//   {"time":"2026-12-20T20:29:14.123Z","method":"GET","path":"/get",
//    "query":"path=x","status":200,"bytes_out":5,"duration_ms":1.2345,
//    "peer":"127.0.0.1","user_agent":"curl/7.88.1","x_forwarded_for":"",
//    "request_id":"","errors":[]}
// The time is UTC (RFC 3339, milliseconds); strings are escaped so that no
// request can break the line or the object (bytes that are not UTF-8 become
// U+FFFD).
std::string FormatRequestLogJson(const RequestLogEntry& entry);

// Whether the log on `fd` gets colours: it is a terminal and `term` (the value
// of TERM, possibly null) is not "dumb".
bool ShouldColour(int fd, const char* term);

// Writes request-log lines to `fd` in batches, so that a busy server makes
// one write for many requests instead of one each. Lines go out whole and in
// the order of Append, within `delay` of being appended (sooner when a batch
// fills), at Flush, and at destruction. Append never waits for the reader:
// while `max_pending` bytes already wait for a slow one, further lines are
// dropped and counted (dropped(), qel_log_lines_dropped_total{log="request"}).
// Write failures are ignored. Safe for concurrent use; the writes are made by
// a thread of its own.
class RequestLogWriter {
 public:
  explicit RequestLogWriter(int fd, std::chrono::milliseconds delay = std::chrono::milliseconds(2),
                            std::size_t batch_bytes = 64 * 1024,
                            std::size_t max_pending = 4 * 1024 * 1024);
  ~RequestLogWriter();  // flushes
  RequestLogWriter(const RequestLogWriter&) = delete;
  RequestLogWriter& operator=(const RequestLogWriter&) = delete;

  // Queues whole lines (one or more, each ending in a line feed), or drops
  // them all when they do not fit.
  void Append(std::string_view lines);

  // Lines dropped so far.
  std::uint64_t dropped() const;

  // Writes everything appended so far before it returns.
  void Flush();

 private:
  void Run() EXCLUDES(mutex_);
  // Writes what is pending; mutex_ is released meanwhile.
  void WritePending() REQUIRES(mutex_);

  const int fd_;
  const std::chrono::milliseconds delay_;
  const std::size_t batch_bytes_;
  const std::size_t max_pending_;

  // One batch goes out at a time, in order. Taken before mutex_ when both
  // are held, so that a thread waiting for it holds nothing Append needs.
  sys::Mutex write_mutex_ ACQUIRED_BEFORE(mutex_);
  std::string writing_ GUARDED_BY(write_mutex_);  // the batch being written, kept for its capacity
  mutable sys::Mutex mutex_;
  sys::CondVar wake_;  // for the writer thread
  std::string pending_ GUARDED_BY(mutex_);
  std::uint64_t dropped_ GUARDED_BY(mutex_) = 0;
  bool stop_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace qel::http
