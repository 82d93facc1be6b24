/*
 * Pins down the exact text of durations and request log lines (plain, coloured and JSON), the
 * choice of colour, and how a background writer delivers lines to a descriptor. The line tests
 * start from one fixed entry, change a few fields and compare the result, under a time zone that
 * the fixture sets and later restores. The writer tests send lines through a pipe and check what
 * comes out at the other end. There the writer must have finished with the write end before it is
 * closed, since that close is what ends the reading loop.
 */
#include "http/request_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::http {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Below one second a single unit is used, with trailing zeros of the fraction dropped; from one
// minute on the smaller units stay even when zero, as in 1m0s.
TEST(FormatDurationTest, Table) {
  // For example, 3661001ms is 3600s + 60s + 1.001s, hence 1h1m1.001s. The last row is the lowest
  // 64-bit count, whose magnitude is one more than the highest, so it cannot be negated in the
  // same signed type.
  const std::pair<nanoseconds, std::string> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {850ns, "850ns"},
      {999ns, "999ns"},
      {1000ns, "1\u00b5s"},
      {1005ns, "1.005\u00b5s"},
      {12500ns, "12.5\u00b5s"},
      {999999ns, "999.999\u00b5s"},
      {1ms, "1ms"},
      {1234567ns, "1.234567ms"},
      {1234500ns, "1.2345ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {59999999999ns, "59.999999999s"},
      {60s, "1m0s"},
      {90500ms, "1m30.5s"},
      {1h, "1h0m0s"},
      {3661001ms, "1h1m1.001s"},
      {100h + 1ns, "100h0m0.000000001s"},
      {-850ns, "-850ns"},
      {-1500ms, "-1.5s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) {
    SCOPED_TRACE(d.count());
    EXPECT_EQ(FormatDuration(d), want);
  }
}

// Runs its tests with TZ set to UTC, so that the local time in the text line does not depend on
// the machine, and puts the caller's zone back afterwards.
class RequestLogLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    // Copied into a string because the setenv in SetZone may invalidate the pointer that getenv
    // returned.
    if (had_tz_) old_tz_ = tz;
    SetZone("UTC");
  }
  void TearDown() override {
    // An unset TZ and an empty one mean different zones, so a variable that was absent is removed
    // again rather than set to an empty string.
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  // POSIX zone strings count hours west of UTC as positive, so "QEL-5:30" is five and a half hours
  // ahead of UTC. The tzset call makes the C library take up the new value.
  static void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

  // 2026/12/20 20:29:14.999 UTC: the fraction must not round the seconds up.
  static RequestLogEntry Entry() {
    RequestLogEntry e;
    e.end = std::chrono::system_clock::time_point(std::chrono::seconds(1797798554) + 999ms);
    e.status = 200;
    e.latency = 1234500ns;
    e.client_ip = "127.0.0.1";
    e.method = "GET";
    e.path = "/get";
    e.raw_query = "path=x";
    e.has_query = true;
    return e;
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

// Latency is right-aligned to 13 characters and the address to 15, while the method is
// left-aligned to 7; "1.2345ms" has 8 characters and so gets 5 of padding besides the separating
// space.
TEST_F(RequestLogLineTest, PlainLine) {
  EXPECT_EQ(FormatRequestLogLine(Entry(), false),
            "[HTTP] 2026/12/20 - 20:29:14 | 200 |      1.2345ms |       127.0.0.1 | GET      "
            "\"/get?path=x\"\n");
}

// The extra fields of the JSON form leave the text line as it was.
TEST_F(RequestLogLineTest, TextLineIgnoresTheJsonOnlyFields) {
  RequestLogEntry e = Entry();
  e.bytes_out = 5;
  e.user_agent = "curl/7.88.1";
  e.forwarded_for = "203.0.113.7";
  e.request_id = "abc";
  EXPECT_EQ(FormatRequestLogLine(e, false), FormatRequestLogLine(Entry(), false));
}

// The JSON time keeps the milliseconds that the text line cuts off, and the 1234500ns latency
// comes out as 1.234, with three decimals.
TEST_F(RequestLogLineTest, JsonLine) {
  SetZone("QEL-5:30");  // the JSON time is UTC whatever the zone
  RequestLogEntry e = Entry();
  e.bytes_out = 5;
  e.user_agent = "curl/7.88.1";
  e.forwarded_for = "203.0.113.7, 10.0.0.1";
  e.request_id = "req-1";
  EXPECT_EQ(FormatRequestLogJson(e),
            R"({"time":"2026-12-20T20:29:14.999Z","method":"GET","path":"/get","query":"path=x",)"
            R"("status":200,"bytes_out":5,"duration_ms":1.234,"peer":"127.0.0.1",)"
            R"("user_agent":"curl/7.88.1","x_forwarded_for":"203.0.113.7, 10.0.0.1",)"
            R"("request_id":"req-1","errors":[]})"
            "\n");
}

// Line breaks and quotes taken from a request must stay escaped inside their strings, or one
// request could pass for several log records.
TEST_F(RequestLogLineTest, JsonLineHoldsHostileTextInsideItsStrings) {
  RequestLogEntry e = Entry();
  e.path = "/get\"\n{\"forged\":1}";
  e.raw_query = "a=\\\x01\xff";
  e.user_agent = "ua\r\n";
  e.has_query = true;
  e.errors = {"disk full\nsecond line"};
  const std::string line = FormatRequestLogJson(e);
  // One line, one object.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  EXPECT_NE(line.find(R"("path":"/get\"\n{\"forged\":1}")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("query":"a=\\\u0001\ufffd")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("errors":["disk full\nsecond line"])"), std::string::npos) << line;
  // Without a query the field is empty, not absent.
  e.has_query = false;
  // The entry still holds its raw_query here; has_query alone decides that the field is empty.
  EXPECT_NE(FormatRequestLogJson(e).find(R"("query":"")"), std::string::npos);
}

TEST_F(RequestLogLineTest, ShowsLocalTime) {
  SetZone("QEL-5:30");
  // A second no other test formats: the stamp of each second is formatted
  // once per thread, and the zone does not change in a running service.
  RequestLogEntry entry = Entry();
  // 20:29:14 UTC plus one minute is 20:30:14, and 5:30 more gives 02:00:14 on the next day, so the
  // date must move as well.
  entry.end += std::chrono::minutes(1);
  std::string line = FormatRequestLogLine(entry, false);
  EXPECT_EQ(line.substr(0, 31), "[HTTP] 2026/12/21 - 02:00:14 | ");
}

// The padding spaces lie inside the coloured stretch and the bars outside it; with the escape
// sequences taken out, this is the same text as the plain line.
TEST_F(RequestLogLineTest, ColouredLine) {
  EXPECT_EQ(
      FormatRequestLogLine(Entry(), true),
      "[HTTP] 2026/12/20 - 20:29:14 |\x1b[97;42m 200 \x1b[0m|      1.2345ms |       127.0.0.1 "
      "|\x1b[97;44m GET     \x1b[0m \"/get?path=x\"\n");
}

// Statuses outside the 2xx to 4xx classes, such as 101 and 600, share the colour of 500. A method
// without a colour of its own, here TRACE, gets the plain reset sequence.
TEST_F(RequestLogLineTest, ColoursByStatusClassAndMethod) {
  const std::pair<int, std::string> statuses[] = {{204, "\x1b[97;42m"}, {307, "\x1b[90;47m"},
                                                  {404, "\x1b[90;43m"}, {500, "\x1b[97;41m"},
                                                  {101, "\x1b[97;41m"}, {600, "\x1b[97;41m"}};
  for (const auto& [status, colour] : statuses) {
    RequestLogEntry e = Entry();
    e.status = status;
    EXPECT_NE(FormatRequestLogLine(e, true).find("|" + colour + " " + std::to_string(status) +
                                                 " \x1b[0m|"),
              std::string::npos)
        << status;
  }
  const std::pair<std::string, std::string> methods[] = {
      {"GET", "\x1b[97;44m"},     {"POST", "\x1b[97;46m"},  {"PUT", "\x1b[97;43m"},
      {"DELETE", "\x1b[97;41m"},  {"PATCH", "\x1b[97;42m"}, {"HEAD", "\x1b[97;45m"},
      {"OPTIONS", "\x1b[90;47m"}, {"TRACE", "\x1b[0m"}};
  for (const auto& [method, colour] : methods) {
    RequestLogEntry e = Entry();
    e.method = method;
    // The subtraction is unsigned, so a method added to the table must have at most 7 letters, the
    // length of OPTIONS.
    std::string padded = method + std::string(7 - method.size(), ' ');
    EXPECT_NE(FormatRequestLogLine(e, true).find("|" + colour + " " + padded + " \x1b[0m \"/get"),
              std::string::npos)
        << method;
  }
}

// Widths count characters, not bytes: "12.5µs" is 6 characters but 7 bytes in UTF-8, and still
// gets 7 characters of padding.
TEST_F(RequestLogLineTest, Columns) {
  struct Case {
    int status;
    nanoseconds latency;
    std::string ip;
    std::string method;
    std::string middle;  // from the status to the quote
  };
  const Case cases[] = {
      {404, 12500ns, "10.0.0.1", "POST",
       "| 404 |        12.5\u00b5s |        10.0.0.1 | POST     \""},
      {200, 850ns, "::1", "OPTIONS", "| 200 |         850ns |             ::1 | OPTIONS  \""},
      // Above one minute the latency is cut to whole seconds.
      {200, 90500ms, "1.2.3.4", "GET", "| 200 |         1m30s |         1.2.3.4 | GET      \""},
      {200, 59500ms, "1.2.3.4", "GET", "| 200 |         59.5s |         1.2.3.4 | GET      \""},
      // Wider values push the columns out rather than being cut.
      {1000, 1h + 1ns, "2001:db8::1234:5678:9abc", "PROPFIND",
       "| 1000 |        1h0m0s | 2001:db8::1234:5678:9abc | PROPFIND  \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.middle);
    RequestLogEntry e = Entry();
    e.status = c.status;
    e.latency = c.latency;
    e.client_ip = c.ip;
    e.method = c.method;
    EXPECT_EQ(FormatRequestLogLine(e, false),
              "[HTTP] 2026/12/20 - 20:29:14 " + c.middle + "/get?path=x\"\n");
  }
}

TEST_F(RequestLogLineTest, QuotesPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a\"b\\c", R"("/a\"b\\c")"},
      {std::string("\a\b\f\n\r\t\v\0\x1b\x7f", 10), R"("\a\b\f\n\r\t\v\x00\x1b\x7f")"},
      {"/\xff\xc0\xaf\xed\xa0\x80", R"("/\xff\xc0\xaf\xed\xa0\x80")"},
      {"/caf\u00e9/\u20ac/\U0001F600/\uFFFD", "\"/caf\u00e9/\u20ac/\U0001F600/\uFFFD\""},
      {"/\u0085\u00a0\u00ad\u2028\u2029\ufeff\u3000",
       R"("/\u0085\u00a0\u00ad\u2028\u2029\ufeff\u3000")"},
      {"/\U000E0001\U000F0000\U0010FFFF", R"("/\U000e0001\U000f0000\U0010ffff")"},
      {"/ ~", R"("/ ~")"},
  };
  for (const auto& [path, quoted] : cases) {
    SCOPED_TRACE(quoted);
    RequestLogEntry e = Entry();
    e.path = path;
    e.has_query = false;
    std::string line = FormatRequestLogLine(e, false);
    // "GET" and its padding take 9 characters, so the comparison starts at the opening quote and
    // runs through the final newline.
    EXPECT_EQ(line.substr(line.find("GET      ") + 9), quoted + "\n");
  }
}

// The first quote in a line opens the path, so cutting there leaves the target and the error lines
// that follow it.
TEST_F(RequestLogLineTest, QueryAndErrors) {
  RequestLogEntry e = Entry();
  e.raw_query = "a=\"1\"";
  std::string line = FormatRequestLogLine(e, false);
  EXPECT_EQ(line.substr(line.find('"')), R"("/get?a=\"1\"")"
                                         "\n");

  e.raw_query = "";  // "/get?" carries no query to show
  line = FormatRequestLogLine(e, false);
  EXPECT_EQ(line.substr(line.find('"')), "\"/get\"\n");

  // has_query overrides the text: a raw_query that is not empty stays hidden when the flag is off.
  e.has_query = false;
  e.raw_query = "ignored";
  line = FormatRequestLogLine(e, false);
  EXPECT_EQ(line.substr(line.find('"')), "\"/get\"\n");

  e.errors = {"write tcp 127.0.0.1:5201->127.0.0.1:4711: write: broken pipe", "second"};
  line = FormatRequestLogLine(e, false);
  EXPECT_EQ(line.substr(line.find('"')),
            "\"/get\"\n"
            "Error #01: write tcp 127.0.0.1:5201->127.0.0.1:4711: write: broken pipe\n"
            "Error #02: second\n");
}

// A pipe gets no colour whatever TERM says. On a terminal a missing or empty TERM still allows
// colour, and "dumb" turns it off.
TEST(ShouldColourTest, TerminalAndTerm) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_FALSE(ShouldColour(pipe_fds[1], "xterm"));
  close(pipe_fds[0]);
  close(pipe_fds[1]);

  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminal";
  // The other side can be opened only after it has been granted and unlocked.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int tty = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  EXPECT_TRUE(ShouldColour(tty, "xterm-256color"));
  EXPECT_TRUE(ShouldColour(tty, nullptr));
  EXPECT_TRUE(ShouldColour(tty, ""));
  EXPECT_FALSE(ShouldColour(tty, "dumb"));
  close(tty);
  close(master);
}

// Reads a pipe to its end on a thread of its own.
class PipeReader {
 public:
  PipeReader() {
    EXPECT_EQ(pipe(fds_), 0);
    thread_ = std::thread([this] {
      char buf[8192];
      ssize_t n;
      // read returns 0 once all write ends are closed, which ends the thread.
      while ((n = read(fds_[0], buf, sizeof buf)) > 0) {
        // Locked only after read returns, so that WaitFor can look at the text while the thread
        // waits for more.
        std::lock_guard<std::mutex> guard(mutex_);
        got_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  // The write end goes first, since the join would otherwise wait for an end of input that does
  // not come; the read end stays open until the thread has stopped using it.
  ~PipeReader() {
    CloseWriteEnd();
    if (thread_.joinable()) thread_.join();
    close(fds_[0]);
  }
  int fd() const { return fds_[1]; }
  void CloseWriteEnd() {
    if (fds_[1] >= 0) close(fds_[1]);
    // Marks the end as closed, so that the destructor can call this again after All without
    // closing a descriptor number that may have been reused.
    fds_[1] = -1;
  }
  // Everything read, once the write end is closed and the reader done.
  std::string All() {
    CloseWriteEnd();
    if (thread_.joinable()) thread_.join();
    // No lock is needed, because the thread that appends has been joined.
    return got_;
  }
  // Waits (at most 10 s) until `text` has been read.
  bool WaitFor(std::string_view text) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        // Searches everything read so far, so a text split over two reads is found too.
        if (got_.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

 private:
  int fds_[2] = {-1, -1};
  std::mutex mutex_;
  std::string got_;
  std::thread thread_;
};

TEST(RequestLogWriterTest, ConcurrentLinesArriveWholeAndInAppendOrder) {
  // Room enough for every line (none is dropped), a small batch and a pipe
  // smaller than the log, and a line larger than the pipe goes out whole.
  PipeReader reader;
  // Held while a line takes its number and is appended. Without it a thread could take 5, another
  // append 6 first, and the order check would fail on a correct writer.
  std::mutex order;
  std::uint64_t next = 0;
  std::string big(300000, 'x');
  big.back() = '\n';
  {
    RequestLogWriter log(reader.fd(), 1ms, 4096, 64u << 20);
    EXPECT_EQ(log.dropped(), 0u);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) {
          std::lock_guard<std::mutex> guard(order);
          const std::string line = "line " + std::to_string(next++) + " from " + std::to_string(t) +
                                   std::string(i % 50, '.') + "\n";
          log.Append(line);
          if (t == 0 && i == 1000) {
            log.Append(big);
            // The big line uses up a number although it does not show one; the check below skips
            // one number for it in the same way.
            ++next;
          }
        }
      });
    }
    // The writer is destroyed at the end of this block, before All closes the descriptor it writes
    // to.
    for (auto& thread : threads) thread.join();
  }
  const std::string got = reader.All();
  std::uint64_t expected = 0;
  size_t pos = 0;
  while (pos < got.size()) {
    const size_t end = got.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << "a line without its end";
    std::string_view line(got.data() + pos, end - pos);
    if (line.front() == 'x') {
      ASSERT_EQ(line.size() + 1, big.size());
      ++expected;
    } else {
      // rfind with position 0 matches only at the start of the line, so this is a prefix test.
      ASSERT_EQ(line.rfind("line " + std::to_string(expected) + " from ", 0), 0u) << line;
      ++expected;
    }
    pos = end + 1;
  }
  // Catches lines missing at the end, which the loop cannot notice: 8 threads with 2000 lines each
  // and the big line make 16001.
  EXPECT_EQ(expected, next);
}

TEST(RequestLogWriterTest, LinesGoOutSoonWithoutAFlushAndAtFlushOrDestruction) {
  {  // a short delay: written by the writer's own thread
    PipeReader reader;
    RequestLogWriter log(reader.fd(), 2ms);
    log.Append("soon\n");
    EXPECT_TRUE(reader.WaitFor("soon\n"));
  }
  {  // held back for an hour: only Flush and the destructor write
    PipeReader reader;
    auto log = std::make_unique<RequestLogWriter>(reader.fd(), std::chrono::hours(1));
    log->Append("flushed\n");
    log->Flush();
    // The flushed bytes may be in the pipe before the reader's thread has picked them up, hence
    // the wait.
    EXPECT_TRUE(reader.WaitFor("flushed\n"));
    log->Append("at the end\n");
    // Destroyed before All, which closes the write end that the destructor still writes to.
    log.reset();
    EXPECT_EQ(reader.All(), "flushed\nat the end\n");
  }
}

TEST(RequestLogWriterTest, AStalledReaderCostsDroppedLinesNeverAWait) {
  // Nobody reads the pipe: the writer's thread blocks in write, the room for
  // pending lines fills, and appends go on at once, dropping what does not fit.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The lines come to 388890 bytes, far beyond the 16384 allowed to wait plus what a pipe holds by
  // default.
  constexpr int kLines = 20000;
  std::string got;
  std::uint64_t dropped = 0;
  {
    RequestLogWriter log(fds[1], 1ms, 4096, 16384);
    for (int i = 0; i < kLines; ++i) log.Append("line " + std::to_string(i) + " ........\n");
    // Final at this point, because nothing is appended afterwards.
    dropped = log.dropped();
    EXPECT_GT(dropped, 0u);
    // Once the reader comes, what was kept goes out, whole and in order.
    std::thread reader([&] {
      char buf[8192];
      for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    });
    // The reader is already running, so the full pipe can drain; closing the write end afterwards
    // lets its loop finish.
    log.Flush();
    close(fds[1]);
    reader.join();
  }
  close(fds[0]);
  std::uint64_t kept = 0;
  long last = -1;
  for (size_t pos = 0; pos < got.size();) {
    const size_t end = got.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << "a line without its end";
    const std::string line = got.substr(pos, end - pos);
    ASSERT_EQ(line.rfind("line ", 0), 0u) << line;
    const long number = std::stol(line.substr(5));
    // Dropped lines leave gaps, so the numbers need only rise, not follow one another.
    EXPECT_GT(number, last) << "out of order";
    EXPECT_EQ(line, "line " + std::to_string(number) + " ........");
    last = number;
    ++kept;
    pos = end + 1;
  }
  // Each append must end up either read or counted as dropped; a line lost without being counted
  // would break the sum.
  EXPECT_EQ(kept + dropped, static_cast<std::uint64_t>(kLines));
  EXPECT_GT(kept, 0u);
}

}  // namespace
}  // namespace qel::http
