/*
 * Moves bytes over sockets with plain system calls and reports failures as errno values.
 * SocketSource turns a deadline into the socket's receive timeout and remembers the last one set,
 * so repeated waits can skip the call. The senders loop until everything is out, since one call
 * may take only part. DrainBeforeClose is the last step on a socket.
 */
#include "http/socket_io.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

namespace qel::http {

namespace {

// How far past its deadline a wait may end.
constexpr Clock::duration kDeadlineSlack = std::chrono::milliseconds(10);
// Longest receive timeout set at once; longer waits go round again.
constexpr Clock::duration kLongestTimeout = std::chrono::hours(1);

}  // namespace

bool SocketSource::FitTimeout(Clock::duration left, int& err) {
  left = std::min(left, kLongestTimeout);
  // With 60 s left, a timeout of 45 s is kept: ending early only costs another round in Receive.
  // With 20 s left, one of 60 s would overrun and is replaced.
  if (timeout_ > Clock::duration::zero() && timeout_ <= left + kDeadlineSlack &&
      timeout_ >= left / 2)
    return true;
  // Rounded up to whole microseconds so the timeout is never zero (no limit).
  const auto micros = std::chrono::ceil<std::chrono::microseconds>(left).count();
  timeval timeout{static_cast<time_t>(micros / 1'000'000),
                  static_cast<suseconds_t>(micros % 1'000'000)};
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    err = errno;
    return false;
  }
  timeout_ = std::chrono::microseconds(micros);
  return true;
}

long SocketSource::Receive(char* data, std::size_t size, Clock::time_point deadline, int& err) {
  for (;;) {
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      err = ETIMEDOUT;
      return -1;
    }
    if (!FitTimeout(left, err)) return -1;
    const ssize_t n = ::recv(fd_, data, size, 0);
    if (n >= 0) return static_cast<long>(n);
    // A timeout that ended before the deadline goes round again.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    err = errno;
    return -1;
  }
}

int SendAll(int fd, iovec* pieces, int count, int flags) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = pieces;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    std::size_t sent = static_cast<std::size_t>(n);
    // If 120 bytes of pieces of 100 and 50 went out, the first is dropped and the second starts 20
    // bytes in with 30 left. Empty pieces are skipped too, so they cannot stall the loop.
    while (count > 0 && sent >= pieces->iov_len) {
      sent -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + sent;
      pieces->iov_len -= sent;
    }
  }
  return 0;
}

int SendFile(int fd, int file, std::uint64_t length) {
  off_t offset = 0;
  while (static_cast<std::uint64_t>(offset) < length) {
    const std::size_t chunk =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, 1u << 30));
    // The call advances offset itself and leaves the file's own position alone.
    const ssize_t n = ::sendfile(fd, file, &offset, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Zero means the file ended early; without this return the loop would never finish.
    if (n == 0) return EIO;
  }
  return 0;
}

void DrainBeforeClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  // This overrides the timeout SocketSource remembers without telling it, so no request should be
  // read through it afterwards.
  timeval timeout{0, 300 * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char sink[16384];
  std::size_t total = 0;
  while (total < (8u << 20)) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    // End of stream, a timeout and an error all end the draining alike.
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
}

}  // namespace qel::http
