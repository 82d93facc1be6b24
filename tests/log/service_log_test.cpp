/*
 * Checks the service log's line format, its writing to a chosen descriptor and its escaping of
 * control bytes. The printing tests send output into a pipe and read it back after closing the
 * write end.
 */
#include "log/service_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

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

}  // namespace
}  // namespace qel::log
