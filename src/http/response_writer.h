#pragma once

// The bytes of answers: heads serialised into a caller's buffer, so that the
// connection sends them (with the body) as it can.

#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.h"

namespace qel::http {

// Whether an answer of this status may carry a body at all.
bool StatusAllowsBody(int status);

// The length of the response's body: the stream's, the file's or the bytes'.
std::uint64_t BodyLength(const Response& response);

// Appends the head of `response` to `out`: status line, its headers, Date,
// Content-Length (unless the status forbids a body) and, when the connection
// ends or is HTTP/1.0 keep-alive, a Connection header.
void AppendHead(std::string& out, unsigned version, const Response& response, bool keep_alive);

// An answer of the server itself, outside any route: `status`, its reason
// phrase and `text` as plain text.
Response PlainAnswer(int status, std::string_view text);

// The answer to a request that found the I/O pool's queue full: 503
// {"error":"busy"} with Retry-After, so that callers come back soon.
Response BusyAnswer();

// "100 Continue" for a client that waits for it before sending its body.
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace qel::http
