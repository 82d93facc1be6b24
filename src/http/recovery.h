#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "http/message.h"

namespace qel::http {

// Runs `handler`; when it throws, the answer becomes 500 with an empty body and
// a red report (request head, failure text, stack) goes to standard error.
// The stack is the catching thread's, where the failure was caught: the
// handler's caller and everything above it.
void RunRecovered(const Handler& handler, const Request& request, Response& response);

// For a failure caught elsewhere (a loop handler, a body sink): the report of
// RunRecovered, and `response` becomes the 500 answer.
void Recover(const Request& request, Response& response, std::exception_ptr failure);

// Reports a connection that broke while its answer was written.
void ReportBrokenConnection(const Request& request, std::string_view error_text);

// The request line and headers, the value of every header that carries a
// credential (Authorization, Proxy-Authorization, Cookie, and any name
// containing "token", "secret" or "key", in any case) shown as "*". At most
// kReportedHeadBytes of them: the request line (cut there if it is longer),
// then the headers in order as long as each fits whole; what is left out
// becomes one line "… (N more bytes)".
inline constexpr std::size_t kReportedHeadBytes = 8 * 1024;
std::string FormatRequestHead(const Request& request);

// Sends the reports elsewhere (tests); the default is 2.
void SetRecoveryOutputFd(int fd);

}  // namespace qel::http
