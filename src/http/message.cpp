/*
 * Implements header lookup, the check for a departed client and the status texts. Header names are
 * compared by EqualsIgnoreCase in a linear scan where the first match wins, so a lookup sees the
 * earliest of repeated headers. The views that HeaderValue returns point into the stored headers
 * and hold only until those change.
 */
#include "http/message.h"

#include <poll.h>

namespace qel::http {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    // Only ASCII letters are folded, whatever the locale; other bytes, those from 0x80 up
    // included, must match exactly.
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

bool Request::peer_closed() const {
  if (socket_fd < 0) return false;
  pollfd p{socket_fd, POLLRDHUP, 0};
  // The zero timeout makes poll return at once. Having nothing to report and a failed poll both
  // count as still connected.
  if (::poll(&p, 1, 0) <= 0) return false;
  // poll reports POLLHUP, POLLERR and POLLNVAL without being asked, so only POLLRDHUP is requested
  // above.
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

std::string_view Request::HeaderValue(std::string_view name) const {
  for (const auto& h : headers)
    if (EqualsIgnoreCase(h.name, name)) return h.value;
  return {};
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  for (auto& h : headers) {
    if (EqualsIgnoreCase(h.name, name)) {
      // The entry keeps its place and the spelling of its name.
      h.value.assign(value);
      return;
    }
  }
  headers.push_back({std::string(name), std::string(value)});
}

std::string_view Response::HeaderValue(std::string_view name) const {
  for (const auto& h : headers)
    if (EqualsIgnoreCase(h.name, name)) return h.value;
  return {};
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Request Entity Too Large";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

}  // namespace qel::http
