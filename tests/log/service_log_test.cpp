#include "log/service_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace qel::log {
namespace {

TEST(ServiceLog, LineIsPrefixLocalDateTimeAndMessage) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::time_t when = 1797798554;  // 2026-12-20 20:29:14 UTC
  EXPECT_EQ(FormatLine("[Qel]", when, "listen tcp :5201: bind: address already in use"),
            "[Qel]2026/12/20 20:29:14 listen tcp :5201: bind: address already in use\n");
  EXPECT_EQ(FormatLine("[Qel]", when, "ends with a line feed\n"),
            "[Qel]2026/12/20 20:29:14 ends with a line feed\n");
}

TEST(ServiceLog, PrintWritesWholeLinesToItsDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  SetPrefix("[Qel]");
  SetOutputFd(fds[1]);
  Print("one");
  Print("two\n");
  // Output goes back to standard error before the pipe closes, so later prints do not hit a closed
  // descriptor.
  SetOutputFd(2);
  ::close(fds[1]);
  char buf[256];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ASSERT_GT(n, 0);
  std::string text(buf, static_cast<size_t>(n));
  // Each line has 5 prefix bytes and 20 for date, time and spaces: 50, plus two 3-byte messages
  // and two line feeds, 58.
  ASSERT_EQ(text.size(), 2 * (5 + 20) + 3 + 3 + 2);
  EXPECT_EQ(text.rfind("[Qel]", 0), 0u);
  EXPECT_EQ(text.substr(25, 4), "one\n");
  // The first line takes 25 + 4 = 29 bytes; the second's message starts 25 further on.
  EXPECT_EQ(text.substr(29 + 25), "two\n");
}

TEST(ServiceLog, ControlBytesInAMessageCannotStartALine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  SetPrefix("[Qel]");
  SetOutputFd(fds[1]);
  // A store path that tries to forge a line of its own.
  Print("[error]  store path \"x\n[Qel]2026/01/01 00:00:00 forged\r\x1b[2K\t\x7f\" refused\n");
  SetOutputFd(2);
  ::close(fds[1]);
  char buf[512];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ASSERT_GT(n, 0);
  std::string text(buf, static_cast<size_t>(n));
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;  // one line
  EXPECT_EQ(text.substr(25),
            "[error]  store path \"x\\n[Qel]2026/01/01 00:00:00 forged\\r"
            "\\x1b[2K\\t\\x7f\" refused\n");
}

TEST(ServiceLog, ALineIsWrittenBeforePrintReturnsWhileTheReaderKeepsUp) {
  // What a test reading a running service's log relies on: with nothing
  // queued and room in the pipe, the line is there when Print returns.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  SetPrefix("");
  SetOutputFd(fds[1]);
  Print("at once");
  char buf[256];
  const ssize_t n = ::read(fds[0], buf, sizeof buf);  // no Flush first
  SetOutputFd(2);
  ::close(fds[1]);
  ::close(fds[0]);
  ASSERT_GT(n, 20);
  EXPECT_EQ(std::string(buf + 20, static_cast<size_t>(n) - 20), "at once\n");
}

TEST(ServiceLog, AStalledReaderCostsDroppedLinesNeverAWait) {
  // Nobody reads the pipe: the writer blocks in write, the queue fills, and
  // Print goes on at once, dropping and counting what does not fit.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  SetPrefix("");
  SetOutputFd(fds[1]);
  const std::uint64_t dropped_before = LinesDropped();
  constexpr int kLines = 40000;  // 2 MB: more than the queue and the pipe hold
  const std::string padding(30, '.');
  for (int i = 0; i < kLines; ++i) Print("line " + std::to_string(i) + " " + padding);
  const std::uint64_t dropped = LinesDropped() - dropped_before;
  EXPECT_GT(dropped, 0u);
  std::string got;
  std::thread reader([&] {
    char buf[8192];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
  });
  Flush();
  Print("after");  // room again: the drops are told first
  SetOutputFd(2);  // writes what is queued to the pipe first
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::uint64_t kept = 0;
  long last = -1;
  std::vector<std::string> tail;
  for (size_t pos = 0; pos < got.size();) {
    const size_t end = got.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << "a line without its end";
    const std::string message = got.substr(pos + 20, end - pos - 20);  // after the time
    pos = end + 1;
    if (message.rfind("line ", 0) != 0) {
      tail.push_back(message);
      continue;
    }
    ASSERT_TRUE(tail.empty()) << "a kept line after the note: " << message;
    const long number = std::stol(message.substr(5));
    EXPECT_GT(number, last) << "out of order";
    EXPECT_EQ(message, "line " + std::to_string(number) + " " + padding);
    last = number;
    ++kept;
  }
  EXPECT_EQ(kept + dropped, static_cast<std::uint64_t>(kLines));
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0],
            "log: " + std::to_string(dropped) + " lines dropped: the log's reader fell behind");
  EXPECT_EQ(tail[1], "after");
}

}  // namespace
}  // namespace qel::log
