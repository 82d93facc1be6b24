#pragma once

#include <chrono>

// The few pieces of HTTP/1.1 framing the test peers share: a buffered reader
// on a socket (head, Content-Length body, chunked body, up to close) and
// header lookup. Blocking, one connection per Reader, not thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::testing::wire {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Head {
  std::string start_line;  // request line or status line
  Headers headers;
};

// The first value of `name` (case-insensitive), "" when absent.
std::string FindHeader(const Headers& headers, std::string_view name);

// Splits a head (without its blank line) into the start line and headers.
Head ParseHead(const std::string& text);

class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // Everything up to the blank line that ends a head, without it. nullopt at
  // end of stream, on an error, or when the head exceeds `limit` bytes.
  std::optional<std::string> ReadHead(size_t limit = 64 * 1024);
  // Exactly `n` more bytes appended to `out`; false if the stream ended first.
  bool ReadExact(size_t n, std::string* out);
  // A chunked body (and its trailers) decoded into `out`.
  bool ReadChunked(std::string* out);
  // Everything until the peer closes.
  void ReadToEnd(std::string* out);

 private:
  bool Fill();  // one more read into the buffer; false at end or error
  std::optional<std::string> ReadLine();

  int fd_;
  std::string buffer_;
  size_t pos_ = 0;
};

// Writes all of `bytes`; false when the peer is gone. Never raises SIGPIPE.
bool WriteAll(int fd, std::string_view bytes);

// A connected TCP socket to 127.0.0.1:port, or -1.
int ConnectLoopback(int port);

// Sends `raw` (a request asking Connection: close) on a new connection to
// 127.0.0.1:port and reads the answer until the peer closes, waiting at most
// `timeout` for each read. {status, body}; {0, ""} when nothing answered.
std::pair<int, std::string> RequestOnce(int port, std::string_view raw,
                                        std::chrono::seconds timeout = std::chrono::seconds(5));

}  // namespace qel::testing::wire
