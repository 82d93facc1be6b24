#include "http/recovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include "http/throw_site.h"

namespace qel::http {

// Named functions with external linkage, so that the report's frames can
// name them; not inlined, so that they have frames of their own.
[[gnu::noinline]] void RecoveryTestThrowsHere() {
  throw std::runtime_error("thrown deep inside");
}
[[gnu::noinline]] void RecoveryTestCallsTheThrower() {
  RecoveryTestThrowsHere();
  std::puts("not reached");  // keeps this frame from being a tail call
}

namespace {

// The report that `run` makes RunRecovered write, and the answer's status.
template <typename Run>
std::pair<std::string, int> ReportOf(Run run) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  SetRecoveryOutputFd(fds[1]);
  Request request;
  request.method = "GET";
  request.target = "/fail";
  Response response;
  run(request, response);
  SetRecoveryOutputFd(2);
  ::close(fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    report.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return {report, response.status};
}

TEST(RecoveryTest, TheReportShowsTheFramesTheFailureWasThrownFrom) {
  if (!ThrowSitesRecorded()) GTEST_SKIP() << "sanitizer runtimes take over throws themselves";
  // Another exception thrown and caught on this thread first must not stand
  // in for the failure.
  try {
    throw std::logic_error("handled earlier");
  } catch (const std::exception&) {
  }
  auto [report, status] = ReportOf([](const Request& request, Response& response) {
    RunRecovered([](const Request&, Response&) { RecoveryTestCallsTheThrower(); }, request,
                 response);
  });
  EXPECT_EQ(status, 500);
  EXPECT_NE(report.find("thrown deep inside"), std::string::npos) << report;
  // The throwing frame is gone by the time the report is written, yet it
  // comes first, above the handler's caller.
  const auto thrower = report.find("RecoveryTestThrowsHere");
  const auto runner = report.find("RunRecovered");
  ASSERT_NE(thrower, std::string::npos) << report;
  ASSERT_NE(runner, std::string::npos) << report;
  EXPECT_LT(thrower, runner) << report;
  EXPECT_EQ(report.find("RecordThrow"), std::string::npos) << report;
}

TEST(RecoveryTest, AFailureCarriedFromAnotherThreadIsReportedWhereItWasCaught) {
  std::exception_ptr carried;
  std::thread([&] {
    try {
      RecoveryTestCallsTheThrower();
    } catch (...) {
      carried = std::current_exception();
    }
  }).join();
  auto [report, status] = ReportOf(
      [&](const Request& request, Response& response) { Recover(request, response, carried); });
  EXPECT_EQ(status, 500);
  EXPECT_NE(report.find("thrown deep inside"), std::string::npos) << report;
  // This thread never ran the thrower: its own frames are all it can show.
  EXPECT_EQ(report.find("RecoveryTestThrowsHere"), std::string::npos) << report;
  EXPECT_NE(report.find("testing::Test::Run"), std::string::npos) << report;
}

TEST(FormatRequestHeadTest, HidesCredentialsAndEscapesControlBytes) {
  Request request;
  request.method = "GET";
  request.target = "/get?path=a\x7f";
  request.version = 10;
  request.headers = {{"Authorization", "Bearer s3cr3t"},
                     {"X-Note", "one\ttwo\x1b[2K\r\n[Qel]forged"},
                     {"authorization", "Basic dXNlcjpwYXNz"}};
  EXPECT_EQ(FormatRequestHead(request),
            "GET /get?path=a\\x7f HTTP/1.0\r\n"
            "Authorization: *\r\n"
            "X-Note: one\\ttwo\\x1b[2K\\r\\n[Qel]forged\r\n"
            "authorization: *\r\n");
}

TEST(FormatRequestHeadTest, MasksEveryCredentialHeaderAndNoOther) {
  struct Case {
    const char* name;
    bool masked;
  };
  const Case cases[] = {
      {"Cookie", true},
      {"cookie", true},
      {"Proxy-Authorization", true},
      {"X-Amz-Security-Token", true},
      {"x-amz-security-token", true},
      {"X-Auth-TOKEN", true},
      {"X-Client-Secret", true},
      {"X-Api-Key", true},
      {"Keyring", true},
      {"Host", false},
      {"Content-Type", false},
      {"Keep-Alive", false},
      {"X-Request-Id", false},
  };
  for (const Case& c : cases) {
    Request request;
    request.method = "GET";
    request.target = "/get";
    request.headers = {{c.name, "v4lue-in-clear"}};
    const std::string head = FormatRequestHead(request);
    const std::string expected = std::string("GET /get HTTP/1.1\r\n") + c.name + ": " +
                                 (c.masked ? "*" : "v4lue-in-clear") + "\r\n";
    EXPECT_EQ(head, expected) << c.name;
  }
}

}  // namespace
}  // namespace qel::http
