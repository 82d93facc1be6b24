/*
 * Reader keeps received bytes in one buffer with a read position. Its methods consume from that
 * position and call Fill when they run short, so body bytes that arrive together with a head wait
 * for the next call. A peer reads the head first, splits it with ParseHead, and then picks the
 * body method that fits the headers. RequestOnce does without a Reader: it gathers the whole
 * answer and splits it afterwards.
 */
#include "support/http_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstdlib>

namespace qel::testing::wire {
namespace {

std::string Trim(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

std::string FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    // Comparing sizes first keeps a name from matching a longer one that merely starts with it.
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return "";
}

Head ParseHead(const std::string& text) {
  Head head;
  size_t pos = 0;
  bool first = true;
  while (pos <= text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    if (first) {
      head.start_line = std::string(line);
      first = false;
    } else if (!line.empty()) {
      // The first colon splits, so "Host: a:80" keeps "a:80" as its value. A line without a colon
      // is dropped.
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        head.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
      }
    }
    // For the last line `end` is the text's size, so this steps past it and ends the loop.
    pos = end + 2;
  }
  return head;
}

bool Reader::Fill() {
  // Space is reclaimed only once everything was consumed. This moves pos_, so callers must not
  // keep offsets into the buffer across a Fill.
  if (pos_ > 0 && pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  }
  char chunk[64 * 1024];
  while (true) {
    ssize_t got = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (got > 0) {
      buffer_.append(chunk, static_cast<size_t>(got));
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

std::optional<std::string> Reader::ReadHead(size_t limit) {
  while (true) {
    // The search starts again at pos_ after each Fill, because the blank line may be split between
    // two reads.
    size_t end = buffer_.find("\r\n\r\n", pos_);
    if (end != std::string::npos) {
      std::string head = buffer_.substr(pos_, end - pos_);
      pos_ = end + 4;
      return head;
    }
    if (buffer_.size() - pos_ > limit || !Fill()) return std::nullopt;
  }
}

std::optional<std::string> Reader::ReadLine() {
  while (true) {
    size_t end = buffer_.find("\r\n", pos_);
    if (end != std::string::npos) {
      std::string line = buffer_.substr(pos_, end - pos_);
      pos_ = end + 2;
      return line;
    }
    if (buffer_.size() - pos_ > 64 * 1024 || !Fill()) return std::nullopt;
  }
}

bool Reader::ReadExact(size_t n, std::string* out) {
  while (n > 0) {
    // Bytes appended before the stream ends stay in `out` even when the result is false.
    if (pos_ == buffer_.size() && !Fill()) return false;
    size_t take = std::min(n, buffer_.size() - pos_);
    out->append(buffer_, pos_, take);
    pos_ += take;
    n -= take;
  }
  return true;
}

// For "5", "hello", "0" and a blank line, each ended by CRLF, the size parses as 5, ReadExact
// takes hello, the rest of that line must be empty, and size 0 leads on to the trailers.
bool Reader::ReadChunked(std::string* out) {
  while (true) {
    std::optional<std::string> size_line = ReadLine();
    if (!size_line) return false;
    size_t size = 0;
    // stoul throws when the line starts with no hex digits or the number is too large; both count
    // as a malformed body.
    try {
      size = std::stoul(*size_line, nullptr, 16);  // chunk extensions after ';' are ignored
    } catch (...) {
      return false;
    }
    if (size == 0) break;
    if (!ReadExact(size, out)) return false;
    std::optional<std::string> crlf = ReadLine();
    if (!crlf || !crlf->empty()) return false;
  }
  while (true) {  // trailers, up to the blank line
    std::optional<std::string> line = ReadLine();
    if (!line) return false;
    if (line->empty()) return true;
  }
}

// A read error ends this just as a close does, and the caller cannot tell them apart.
void Reader::ReadToEnd(std::string* out) {
  out->append(buffer_, pos_, std::string::npos);
  pos_ = buffer_.size();
  while (Fill()) {
    out->append(buffer_, pos_, std::string::npos);
    pos_ = buffer_.size();
  }
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::pair<int, std::string> RequestOnce(int port, std::string_view raw,
                                        std::chrono::seconds timeout) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return {0, ""};
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  if (WriteAll(fd, raw)) {
    char buffer[65536];
    // A timeout ends the loop like a close, so whatever arrived by then is still parsed.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  const auto head_end = answer.find("\r\n\r\n");
  if (answer.size() < 12 || head_end == std::string::npos) return {0, ""};
  // In "HTTP/1.1 200" the status starts at offset 9 and ends at 12 characters, hence the size
  // check above. The body is returned as received, with any chunk framing still in it.
  return {std::atoi(answer.c_str() + 9), answer.substr(head_end + 4)};
}

}  // namespace qel::testing::wire
