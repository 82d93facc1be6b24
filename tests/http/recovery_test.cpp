#include "http/recovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

TEST(RecoveryTest, TheReportShowsTheStackWhereTheFailureWasCaught) {
  auto [report, status] = ReportOf([](const Request& request, Response& response) {
    RunRecovered([](const Request&, Response&) { RecoveryTestCallsTheThrower(); }, request,
                 response);
  });
  EXPECT_EQ(status, 500);
  EXPECT_NE(report.find("thrown deep inside"), std::string::npos) << report;
  // The frames that threw are unwound before the report is written; the
  // catching frame and its callers, up to the test, are what it shows.
  EXPECT_EQ(report.find("RecoveryTestThrowsHere"), std::string::npos) << report;
  const auto catcher = report.find("RunRecovered");
  const auto test_body = report.find("testing::Test::Run");
  ASSERT_NE(catcher, std::string::npos) << report;
  ASSERT_NE(test_body, std::string::npos) << report;
  EXPECT_LT(catcher, test_body) << report;
  EXPECT_EQ(report.find("StackTrace"), std::string::npos) << report;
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

// Clients that reset their connections must not make each report as large
// as the head limit: 8 KiB of the head, the request line and the (masked)
// headers that fit first, then a count of what was left out.
TEST(FormatRequestHeadTest, HoldsAtMost8KiBOfTheHead) {
  const std::string more = "\u2026 (";
  struct Case {
    const char* what;
    std::string target;
    std::vector<Header> headers;
    std::size_t shown_headers;  // whole header lines shown
  };
  std::vector<Header> many = {{"Authorization", "Bearer " + std::string(100, 's')}};
  for (int i = 0; i < 100; ++i)
    many.push_back({"X-Pad-" + std::to_string(i), std::string(200, 'a')});
  std::vector<Header> big_then_small = {
      {"X-Small", "1"}, {"X-Big", std::string(9000, 'b')}, {"X-Small-Too", "2"}};
  const Case cases[] = {
      {"few", "/get", {{"Host", "x"}, {"Cookie", "c"}}, 2},
      // 19 + 18 + 10 * 211 + 28 * 212 = 8083 bytes; one more line would pass 8192.
      {"many headers", "/get", many, 39},
      {"a header too big, then a small one", "/get", big_then_small, 1},
      {"a long request line", "/get?path=" + std::string(20000, 'p'), {{"Host", "x"}}, 0},
  };
  for (const Case& c : cases) {
    Request request;
    request.method = "GET";
    request.target = c.target;
    request.headers = c.headers;
    const std::string head = FormatRequestHead(request);
    const std::string request_line = "GET " + c.target + " HTTP/1.1\r\n";
    std::vector<std::string> lines;
    std::size_t full = request_line.size();
    for (const Header& h : c.headers) {
      lines.push_back(h.name + ": " +
                      (h.name == "Authorization" || h.name == "Cookie" ? "*" : h.value) + "\r\n");
      full += lines.back().size();
    }
    if (full <= kReportedHeadBytes) {
      EXPECT_EQ(head.find(more), std::string::npos) << c.what;
      EXPECT_EQ(head.size(), full) << c.what;
      continue;
    }
    // What is shown comes first and whole (the request line is cut only when
    // it alone is too long), in order; the marker counts the rest to the byte.
    std::string shown = request_line.substr(0, kReportedHeadBytes);
    for (std::size_t i = 0; i < c.shown_headers; ++i) shown += lines[i];
    EXPECT_LE(shown.size(), kReportedHeadBytes) << c.what;
    EXPECT_EQ(head, shown + more + std::to_string(full - shown.size()) + " more bytes)\r\n")
        << c.what;
    EXPECT_EQ(head.find("Bearer"), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace qel::http
