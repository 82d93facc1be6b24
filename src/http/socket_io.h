#pragma once

// Socket I/O of the HTTP server. Every call here speaks errno: 0 for success,
// else the errno of the failure (ETIMEDOUT when a deadline passed first).

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qel::http {

using Clock = std::chrono::steady_clock;

// Where request bytes come from. Implementations need not be thread-safe.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Waits until `deadline` for bytes; gives how many were put into `data`
  // (up to `size`), 0 once the peer has ended the stream, or -1 with `err`.
  virtual long Receive(char* data, std::size_t size, Clock::time_point deadline, int& err) = 0;
};

// Receives from a connected, blocking socket with one blocking recv per
// read: the deadline is kept by the socket's receive timeout, which is set
// only when the one in place does not fit (it would end the wait more than a
// few milliseconds after the deadline, or long before it). A connection that
// waits the same time for each request so costs one system call per read.
// Deadlines are kept to within those few milliseconds.
class SocketSource final : public ByteSource {
 public:
  explicit SocketSource(int fd) : fd_(fd) {}
  long Receive(char* data, std::size_t size, Clock::time_point deadline, int& err) override;

 private:
  // Makes the socket's receive timeout fit a wait of `left`; false on failure.
  bool FitTimeout(Clock::duration left, int& err);

  int fd_;
  Clock::duration timeout_{0};  // the socket's receive timeout; 0: none set yet
};

// Writes every byte of the pieces (advancing them as it goes).
int SendAll(int fd, iovec* pieces, int count, int flags = 0);

// Sends `length` bytes of `file` from its start. A file that ends early is an
// error too (EIO): the head promised `length` bytes.
int SendFile(int fd, int file, std::uint64_t length);

// Ends our side and briefly reads and drops what the client still sends, so
// that closing does not reset the connection before the client has read our
// answer. Bounded in time (0.3 s without data) and in bytes (8 MiB).
void DrainBeforeClose(int fd);

}  // namespace qel::http
