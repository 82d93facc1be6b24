#include "http/response_writer.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <ctime>
#include <string>

#include "http/socket_io.h"

namespace qel::http {
namespace {

// "Sun, 20 Dec 2026 20:29:14 GMT", formatted once per second per thread.
std::string_view HttpDate() {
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
  out.append(value);
  for (std::size_t i = start; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
}

}  // namespace

int WriteResponse(int fd, unsigned version, bool head_only, const Response& response,
                  bool keep_alive) {
  thread_local std::string head;
  head.clear();
  head.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  head.append(std::to_string(response.status)).append(" ");
  head.append(ReasonPhrase(response.status)).append("\r\n");
  for (const auto& h : response.headers) {
    head.append(h.name).append(": ");
    AppendHeaderValue(head, h.value);
    head.append("\r\n");
  }
  head.append("Date: ").append(HttpDate()).append("\r\n");
  const bool body_allowed =
      !(response.status == 204 || response.status == 304 || response.status / 100 == 1);
  const bool from_file = response.file.valid();
  const std::uint64_t length = from_file ? response.file_size : response.body.size();
  if (body_allowed) head.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
  if (!keep_alive) {
    head.append("Connection: close\r\n");
  } else if (version == 10) {
    head.append("Connection: keep-alive\r\n");
  }
  head.append("\r\n");
  iovec pieces[2];
  pieces[0] = {head.data(), head.size()};
  int count = 1;
  if (from_file && body_allowed && !head_only) {
    if (int err = SendAll(fd, pieces, count, MSG_MORE)) return err;
    return SendFile(fd, response.file.get(), length);
  }
  if (body_allowed && !head_only && !response.body.empty()) {
    pieces[1] = {const_cast<char*>(response.body.data()), response.body.size()};
    count = 2;
  }
  return SendAll(fd, pieces, count);
}

int WritePlain(int fd, unsigned version, int status, std::string_view text) {
  Response response;
  response.status = status;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.body = std::to_string(status) + " " + std::string(ReasonPhrase(status));
  if (!text.empty()) response.body.append(": ").append(text);
  return WriteResponse(fd, version, false, response, false);
}

int WriteContinue(int fd) {
  static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
  iovec piece{const_cast<char*>(kContinue), sizeof kContinue - 1};
  return SendAll(fd, &piece, 1);
}

}  // namespace qel::http
