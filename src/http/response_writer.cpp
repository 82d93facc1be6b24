/*
 * Serialises an answer's status line and headers into a caller's string and builds two ready-made
 * answers. AppendHead asks StatusAllowsBody whether to announce a length and takes that length
 * from BodyLength; the body itself is not appended. The one state kept between calls is a
 * per-thread date text.
 */
#include "http/response_writer.h"

#include <charconv>
#include <ctime>

namespace qel::http {
namespace {

// "Sun, 20 Dec 2026 20:29:14 GMT", formatted once per second per thread.
std::string_view HttpDate() {
  // Per-thread storage needs no lock. The returned view points into it, so copy it before this
  // thread's next call can rewrite the text.
  thread_local std::time_t cached_second = -1;
  thread_local char text[40];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached_second = now;
  }
  return std::string_view(text, length);
}

void AppendHeaderValue(std::string& out, std::string_view value) {
  // A value never ends the head early: line breaks become blanks.
  const std::size_t start = out.size();
  // Cleaning starts at the old end, so line breaks already in the head survive; "a\r\nb" becomes
  // "a", two blanks, "b".
  out.append(value);
  for (std::size_t i = start; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
}

void AppendNumber(std::string& out, std::uint64_t value) {
  // A 64-bit value has at most 20 digits, so the conversion always fits.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

}  // namespace

bool StatusAllowsBody(int status) {
  return !(status == 204 || status == 304 || status / 100 == 1);
}

std::uint64_t BodyLength(const Response& response) {
  // A stream takes precedence over a file, and a file over the body bytes.
  if (response.stream) return response.stream->length();
  if (response.file.valid()) return response.file_size;
  return response.body.size();
}

void AppendHead(std::string& out, unsigned version, const Response& response, bool keep_alive) {
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  AppendNumber(out, static_cast<std::uint64_t>(response.status));
  out.append(" ");
  out.append(ReasonPhrase(response.status)).append("\r\n");
  for (const auto& h : response.headers) {
    out.append(h.name).append(": ");
    AppendHeaderValue(out, h.value);
    out.append("\r\n");
  }
  out.append("Date: ").append(HttpDate()).append("\r\n");
  // An empty body still announces 0, so a client on a kept connection knows the answer has ended.
  if (StatusAllowsBody(response.status)) {
    out.append("Content-Length: ");
    AppendNumber(out, BodyLength(response));
    out.append("\r\n");
  }
  // HTTP/1.1 persists by default and HTTP/1.0 does not, so each names its exception.
  if (!keep_alive) {
    out.append("Connection: close\r\n");
  } else if (version == 10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
}

Response PlainAnswer(int status, std::string_view text) {
  Response response;
  response.status = status;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.body = std::to_string(status) + " " + std::string(ReasonPhrase(status));
  if (!text.empty()) response.body.append(": ").append(text);
  return response;
}

Response BusyAnswer() {
  Response response;
  response.status = 503;
  response.SetHeader("Content-Type", "application/json");
  response.SetHeader("Retry-After", "1");
  response.body = R"({"error":"busy"})";
  return response;
}

}  // namespace qel::http
