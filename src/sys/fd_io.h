#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace qel {

// Writes all of `data`, going on after interruptions and short writes.
// Returns 0, or the errno of the failure.
inline int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Reads into `data` until `size` bytes have come or the file ends; `filled`
// says how many arrived. Returns 0, or the errno of the failure.
inline int ReadFull(int fd, char* data, std::size_t size, std::size_t& filled) {
  filled = 0;
  while (filled < size) {
    ssize_t n = ::read(fd, data + filled, size - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace qel
