/*
 * Turns finished HTTP requests into log text and writes that text to a file descriptor in batches.
 * One formatter builds an aligned, optionally coloured text line from padding, escaping and
 * duration helpers; the other builds a JSON line. Neither passes its result to the writer: a
 * caller hands finished lines to Append, which queues them under mutex_. A background thread
 * gathers the queue for a short delay and writes it out, and Flush and the destructor take the
 * same write path on the calling thread.
 */
#include "http/request_log.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "http/json_string.h"
#include "metrics/service_metrics.h"
#include "sys/fd_io.h"
#include "text/printable.h"
#include "text/utf8.h"

namespace qel::http {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Appends v / 10^digits with the fraction's trailing zeros (and a bare ".")
// left out.
void AppendFraction(std::string& out, uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  out.append(std::to_string(v / scale));
  uint64_t frac = v % scale;
  // Past this point the fraction has a non-zero digit, so the loop that trims zeros stops before
  // the buffer is empty.
  if (frac == 0) return;
  char buf[20];
  int len = digits;
  // Filled from the right so that leading zeros survive: v = 1050 with 3 digits leaves frac = 50,
  // stored as "050" and trimmed to "05", which gives "1.05".
  for (int i = digits - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (buf[len - 1] == '0') --len;
  out.push_back('.');
  out.append(buf, len);
}

// Display width of UTF-8 text: one column per code point.
size_t Columns(std::string_view s) {
  size_t n = 0;
  // Bytes of the form 10xxxxxx continue a code point and are not counted, so "12.5µs" is 7 bytes
  // but 6 columns.
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Pads on the left. Text wider than the column goes out whole and shifts the rest of the line; the
// test also keeps the unsigned subtraction from wrapping.
void AppendRight(std::string& out, std::string_view s, size_t width) {
  size_t cols = Columns(s);
  if (cols < width) out.append(width - cols, ' ');
  out.append(s);
}

void AppendLeft(std::string& out, std::string_view s, size_t width) {
  out.append(s);
  size_t cols = Columns(s);
  if (cols < width) out.append(width - cols, ' ');
}

void AppendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  out.append(prefix);
  // Highest digit first: 4 digits use shifts 12, 8, 4 and 0, so 0x7F comes out as "007f".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kLowerHex[(v >> shift) & 15]);
}

// Appends `s` with quotes, backslashes and everything that is not printable
// escaped: \a \b \f \n \r \t \v, \xhh for other control bytes and bytes
// outside well-formed UTF-8, \uhhhh or \Uhhhhhhhh for other code points that
// are not printable.
void AppendEscaped(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t len = DecodeUtf8(s, i, &cp);
    // Only the one bad byte is escaped, and decoding resumes at the next, so a valid character
    // right after it is still shown as itself.
    if (len == 0) {
      AppendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    // Tested before printability, because both characters are printable and would otherwise go out
    // bare and blur where the quoted text ends.
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (IsPrintableCodePoint(cp)) {
      out.append(s, i, len);
    } else {
      switch (cp) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (cp < 0x20 || cp == 0x7F)
            AppendHex(out, "\\x", cp, 2);
          else if (cp < 0x10000)
            AppendHex(out, "\\u", cp, 4);
          else
            AppendHex(out, "\\U", cp, 8);
      }
    }
    i += len;
  }
}

// Statuses outside 200 to 499 share the red background, 1xx included.
const char* StatusColour(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

// The comparison is case-sensitive; a method not listed gets the plain reset sequence, so it
// appears uncoloured.
const char* MethodColour(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[97;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  return "\x1b[0m";
}

constexpr char kReset[] = "\x1b[0m";

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  // Unsigned, so that the most negative value has a magnitude too.
  const uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (n < 0) out.push_back('-');
  if (u < 1000) {
    out.append(std::to_string(u)).append("ns");
  } else if (u < 1000'000) {
    AppendFraction(out, u, 3);
    out.append("\xC2\xB5s");  // µs
  } else if (u < 1000'000'000) {
    AppendFraction(out, u, 6);
    out.append("ms");
  } else {
    // For 90,500,000,000 ns, whole is 90, hours 0 and minutes 1; the remainder modulo one minute
    // is 30,500,000,000, giving "1m30.5s". Once hours are shown, minutes are too, even when zero,
    // hence "1h0m0s".
    const uint64_t whole = u / 1000'000'000;
    const uint64_t hours = whole / 3600;
    const uint64_t minutes = whole / 60 % 60;
    if (hours > 0) out.append(std::to_string(hours)).push_back('h');
    if (hours > 0 || minutes > 0) out.append(std::to_string(minutes)).push_back('m');
    AppendFraction(out, u % 60'000'000'000, 9);
    out.push_back('s');
  }
  return out;
}

std::string FormatRequestLogLine(const RequestLogEntry& entry, bool colour) {
  std::string line;
  line.reserve(128 + entry.path.size() + entry.raw_query.size());

  const time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(entry.end));
  // localtime_r takes a process-wide lock; format each second once per thread.
  thread_local time_t stamp_second = -1;
  thread_local char stamp[64];
  thread_local int stamp_length = 0;
  if (secs != stamp_second) {
    struct tm tm;
    localtime_r(&secs, &tm);
    stamp_length = std::snprintf(stamp, sizeof stamp, "[HTTP] %04d/%02d/%02d - %02d:%02d:%02d |",
                                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                 tm.tm_min, tm.tm_sec);
    stamp_second = secs;
  }
  line.append(stamp, static_cast<size_t>(stamp_length));
  char buf[64];

  if (colour) line.append(StatusColour(entry.status));
  if (entry.status >= 100 && entry.status <= 999) {  // the usual case, without printf
    const char digits[] = {' ', static_cast<char>('0' + entry.status / 100),
                           static_cast<char>('0' + entry.status / 10 % 10),
                           static_cast<char>('0' + entry.status % 10), ' '};
    line.append(digits, sizeof digits);
  } else {
    // Padded to three places, so a status of 0 fills the same five columns as a usual one.
    std::snprintf(buf, sizeof buf, " %3d ", entry.status);
    line.append(buf);
  }
  if (colour) line.append(kReset);
  line.append("| ");

  std::chrono::nanoseconds latency = entry.latency;
  // Long latencies drop their fraction: 61.7 s is shown as "1m1s".
  if (latency > std::chrono::minutes(1))
    latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
  AppendRight(line, FormatDuration(latency), 13);
  line.append(" | ");
  // 15 columns hold the longest dotted IPv4 address; a longer IPv6 one pushes the rest to the
  // right.
  AppendRight(line, entry.client_ip, 15);
  line.append(" |");

  if (colour) line.append(MethodColour(entry.method));
  line.push_back(' ');
  AppendLeft(line, entry.method, 7);
  line.push_back(' ');
  if (colour) line.append(kReset);
  line.push_back(' ');

  // "?" is printable, and no UTF-8 sequence runs across it, so escaping the
  // two halves apart gives the text of escaping them joined.
  line.push_back('"');
  AppendEscaped(line, entry.path);
  // A target ending in a bare "?" is logged without it.
  if (entry.has_query && !entry.raw_query.empty()) {
    line.push_back('?');
    AppendEscaped(line, entry.raw_query);
  }
  line.push_back('"');
  line.push_back('\n');

  for (size_t i = 0; i < entry.errors.size(); ++i) {
    std::snprintf(buf, sizeof buf, "Error #%02zu: ", i + 1);
    line.append(buf).append(entry.errors[i]).push_back('\n');
  }
  return line;
}

std::string FormatRequestLogJson(const RequestLogEntry& entry) {
  std::string line;
  line.reserve(256 + entry.path.size() + entry.raw_query.size() + entry.user_agent.size());
  // The seconds below are derived from this value, so the calendar fields and the millisecond
  // fraction describe the same instant.
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(entry.end);
  const time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(millis));
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis.time_since_epoch().count() % 1000));
  line.append("{\"time\":\"").append(buf).append("\",\"method\":");
  AppendJsonString(line, entry.method);
  line.append(",\"path\":");
  AppendJsonString(line, entry.path);
  line.append(",\"query\":");
  AppendJsonString(line, entry.has_query ? entry.raw_query : std::string_view());
  line.append(",\"status\":").append(std::to_string(entry.status));
  line.append(",\"bytes_out\":").append(std::to_string(entry.bytes_out));
  // Milliseconds with microsecond resolution.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(entry.latency).count();
  // Zero padding keeps the place value: 5 µs gives "0.005", where an unpadded remainder would read
  // as 0.5 ms.
  std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(micros / 1000),
                static_cast<long long>(micros % 1000));
  // A negative latency becomes 0, since the two signed halves would print -5 µs as "0.-05", which
  // is not a JSON number.
  line.append(",\"duration_ms\":").append(micros < 0 ? "0" : buf);
  line.append(",\"peer\":");
  AppendJsonString(line, entry.client_ip);
  line.append(",\"user_agent\":");
  AppendJsonString(line, entry.user_agent);
  line.append(",\"x_forwarded_for\":");
  AppendJsonString(line, entry.forwarded_for);
  line.append(",\"request_id\":");
  AppendJsonString(line, entry.request_id);
  line.append(",\"errors\":[");
  for (size_t i = 0; i < entry.errors.size(); ++i) {
    if (i > 0) line.push_back(',');
    AppendJsonString(line, entry.errors[i]);
  }
  line.append("]}\n");
  return line;
}

bool ShouldColour(int fd, const char* term) {
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  return isatty(fd) == 1;
}

// max_pending is raised to at least batch_bytes, so the queue can reach the size that wakes the
// writer early. thread_ is the last member declared, so Run starts only after the mutexes, the
// condition variable and the buffers exist.
RequestLogWriter::RequestLogWriter(int fd, std::chrono::milliseconds delay, std::size_t batch_bytes,
                                   std::size_t max_pending)
    : fd_(fd),
      delay_(delay),
      batch_bytes_(batch_bytes),
      max_pending_(std::max(max_pending, batch_bytes)),
      thread_([this] { Run(); }) {}

RequestLogWriter::~RequestLogWriter() {
  {
    // Set under the mutex, so the change cannot fall between the writer's test of stop_ and its
    // wait, where the wake-up would be lost.
    sys::MutexLock guard(mutex_);
    stop_ = true;
  }
  wake_.NotifyOne();
  thread_.join();
  // Run may return with lines still queued; this writes them once the thread is gone.
  Flush();
}

void RequestLogWriter::Append(std::string_view lines) {
  sys::MutexLock lock(mutex_);
  // Bounded memory when the reader of the log falls behind, and no wait: the
  // callers are event loops, which must go on serving.
  // A batch larger than the room still goes out when nothing else waits.
  if (!pending_.empty() && pending_.size() + lines.size() > max_pending_) {
    // Each line ends in a line feed, so counting those counts the lines.
    const auto count = static_cast<std::uint64_t>(std::count(lines.begin(), lines.end(), '\n'));
    dropped_ += count;
    // The metric calls run without the mutex, so they hold up neither the writer nor other
    // callers.
    lock.Unlock();
    for (std::uint64_t i = 0; i < count; ++i) metrics::LogLineDropped(metrics::LogStream::kRequest);
    return;
  }
  // Read before the append changes it. Appends to a non-empty queue need no wake-up below a full
  // batch: the writer is then already gathering or writing, and tests pending_ again before it
  // sleeps.
  const bool was_empty = pending_.empty();
  pending_.append(lines);
  // The writer sleeps until there is something, and wakes early for a full batch.
  if (was_empty || pending_.size() >= batch_bytes_) {
    lock.Unlock();
    wake_.NotifyOne();
  }
}

// The batch is taken only while write_mutex_ is held. If it were taken first, Run and Flush could
// each hold a batch and write them in the wrong order.
void RequestLogWriter::WritePending() {
  sys::MutexUnlock unlocked(mutex_);
  sys::MutexLock writing(write_mutex_);
  {
    sys::MutexLock lock(mutex_);
    // clear() keeps the capacity, and the swap hands that buffer to pending_, so the two strings
    // alternate and are rarely reallocated.
    writing_.clear();
    writing_.swap(pending_);
  }
  // Empty when another thread has just taken the queue. After a failed write the batch is not put
  // back.
  if (!writing_.empty()) (void)WriteAll(fd_, writing_);
}

std::uint64_t RequestLogWriter::dropped() const {
  sys::MutexLock guard(mutex_);
  return dropped_;
}

// Useful even when nothing is queued: waiting for write_mutex_ means a batch the writer thread has
// in progress is finished before this returns.
void RequestLogWriter::Flush() {
  sys::MutexLock lock(mutex_);
  WritePending();
}

void RequestLogWriter::Run() {
  sys::MutexLock lock(mutex_);
  for (;;) {
    while (pending_.empty() && !stop_) wake_.Wait(mutex_);
    if (stop_) return;
    // Let more lines join the batch, unless it is full already.
    const auto gathered = std::chrono::steady_clock::now() + delay_;
    // The deadline is fixed once per batch, so wake-ups on the way do not extend it and a steady
    // stream of lines cannot postpone the write.
    while (pending_.size() < batch_bytes_ && !stop_) {
      if (!wake_.WaitUntil(mutex_, gathered)) break;
    }
    WritePending();
  }
}

}  // namespace qel::http
