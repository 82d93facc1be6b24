#include "http/recovery.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "log/service_log.h"
#include "sys/fd_io.h"
#include "text/escape.h"

namespace qel::http {
namespace {

int report_fd = 2;

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

std::string LocalTime(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[48];
  size_t n = std::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

// A report on standard error: two line feeds, red, the local date and time,
// the text, and the colour reset.
void WriteReport(const std::string& text) {
  (void)WriteAll(report_fd, log::FormatLine(std::string("\n\n").append(kRed), std::time(nullptr),
                                            text + std::string(kReset)));
}

// The frames of the calling thread, one line a frame, demangled where the
// symbol table allows.
[[gnu::noinline]] std::string StackTrace() {
  std::vector<void*> frames(64);
  frames.resize(static_cast<std::size_t>(::backtrace(frames.data(), 64)));
  const int first = 1;  // StackTrace itself (never inlined, so always one frame)
  const int count = static_cast<int>(frames.size());
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames.data(), count),
                                                       &std::free);
  std::string out;
  for (int i = first; i < count; ++i) {
    std::string line = symbols ? symbols.get()[i] : "?";
    size_t open = line.find('(');
    size_t plus = line.find('+', open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> demangled(
          abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
      if (status == 0 && demangled)
        line = line.substr(0, open + 1) + demangled.get() + line.substr(plus);
    }
    out.append("\t").append(line).append("\n");
  }
  return out;
}

std::string FailureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

bool ContainsIgnoreCase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i)
    if (EqualsIgnoreCase(text.substr(i, word.size()), word)) return true;
  return false;
}

// Headers that carry credentials: the named ones, and any name that says it
// holds a token, a secret or a key (X-Api-Key, X-Auth-Token, ...). Masking a
// harmless header by mistake costs a report little; leaking a credential
// into standard error costs much more.
bool IsCredentialHeader(std::string_view name) {
  for (std::string_view exact : {"Authorization", "Proxy-Authorization", "Cookie"})
    if (EqualsIgnoreCase(name, exact)) return true;
  for (std::string_view word : {"token", "secret", "key"})
    if (ContainsIgnoreCase(name, word)) return true;
  return false;
}

}  // namespace

void SetRecoveryOutputFd(int fd) {
  report_fd = fd;
}

std::string FormatRequestHead(const Request& request) {
  // The parser lets no line break into these, but the report must stay
  // unambiguous whatever arrives: control bytes are shown escaped. A head
  // may hold a megabyte, and clients that reset their connections could
  // make each report that large: past kReportedHeadBytes, whole lines are
  // left out and counted instead.
  std::string head;
  AppendEscapingControls(head, request.method);
  head.append(" ");
  AppendEscapingControls(head, request.target);
  head.append(request.version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  std::uint64_t left_out = 0;
  if (head.size() > kReportedHeadBytes) {
    left_out = head.size() - kReportedHeadBytes;
    head.resize(kReportedHeadBytes);
  }
  std::string line;
  for (const auto& h : request.headers) {
    line.clear();
    AppendEscapingControls(line, h.name);
    line.append(": ");
    if (IsCredentialHeader(h.name)) {
      line.append("*");
    } else {
      AppendEscapingControls(line, h.value);
    }
    line.append("\r\n");
    if (left_out == 0 && head.size() + line.size() <= kReportedHeadBytes) {
      head.append(line);
    } else {
      left_out += line.size();
    }
  }
  if (left_out > 0) head.append("\u2026 (" + std::to_string(left_out) + " more bytes)\r\n");
  return head;
}

void RunRecovered(const Handler& handler, const Request& request, Response& response) {
  // Reported after the catch block: the compiler moves catch blocks into a
  // cold part of the function that the symbol table does not name, and the
  // report's frames should say which function caught the failure.
  std::exception_ptr failure;
  try {
    handler(request, response);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) Recover(request, response, std::move(failure));
}

void Recover(const Request& request, Response& response, std::exception_ptr failure) {
  std::string report = "[recovery] " + LocalTime("%Y/%m/%d - %H:%M:%S");
  report.append(" handler failed:\n").append(FormatRequestHead(request)).append("\n");
  report.append(FailureText(failure)).append("\n").append(StackTrace());
  WriteReport(report);
  response = Response{};
  response.status = 500;
}

void ReportBrokenConnection(const Request& request, std::string_view error_text) {
  WriteReport(std::string(error_text) + "\n" + FormatRequestHead(request));
}

}  // namespace qel::http
