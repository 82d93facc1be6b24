#include "http/socket_io.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

namespace qel::http {

long SocketSource::Receive(char* data, std::size_t size, Clock::time_point deadline, int& err) {
  for (;;) {
    const ssize_t n = ::recv(fd_, data, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      err = errno;
      return -1;
    }
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        err = ETIMEDOUT;
        return -1;
      }
      pollfd readable{fd_, POLLIN, 0};
      const int timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
      const int ready = ::poll(&readable, 1, timeout);
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) {
        err = errno;
        return -1;
      }
    }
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
    const ssize_t n = ::sendfile(fd, file, &offset, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
  }
  return 0;
}

void DrainBeforeClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  timeval timeout{0, 300 * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char sink[16384];
  std::size_t total = 0;
  while (total < (8u << 20)) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
}

}  // namespace qel::http
