/*
 * Tells a service manager about a stop by sending one datagram to a Unix socket, with a new socket
 * opened for each message.
 */
#include "ops/service_manager.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "sys/system_error_text.h"
#include "sys/unique_fd.h"

namespace qel::ops {

ServiceManager::ServiceManager(std::string socket_path) : socket_path_(std::move(socket_path)) {}

Status ServiceManager::Stopping(std::chrono::microseconds time_left) const {
  // Two seconds left, for example, is sent as EXTEND_TIMEOUT_USEC=2000000.
  return Notify("STOPPING=1\nEXTEND_TIMEOUT_USEC=" + std::to_string(time_left.count()));
}

Status ServiceManager::Notify(const std::string& message) const {
  if (socket_path_.empty()) return Status::Ok();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal size is refused too, which leaves room for the terminating NUL.
  if (socket_path_.size() >= sizeof address.sun_path)
    return Error{"NOTIFY_SOCKET: the path is too long"};
  std::memcpy(address.sun_path, socket_path_.data(), socket_path_.size());
  // For "@ab" the length is the offset of sun_path plus 3. For "/ab" the branch below adds 1 for
  // the NUL, which the zeroed struct already holds.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path_.size());
  if (socket_path_[0] == '@') {
    address.sun_path[0] = '\0';  // abstract: no trailing NUL counts
  } else {
    length += 1;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error{"NOTIFY_SOCKET: " + SystemErrorText(errno)};
  if (::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&address), length) < 0)
    return Error{"NOTIFY_SOCKET " + socket_path_ + ": " + SystemErrorText(errno)};
  return Status::Ok();
}

}  // namespace qel::ops
