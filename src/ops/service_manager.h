#pragma once

#include <chrono>
#include <string>

#include "sys/result.h"

namespace qel::ops {

// The service manager's notification socket (systemd's $NOTIFY_SOCKET), for
// telling it how long a stop may take: the unit's TimeoutStopSec is fixed
// when the unit is written, while SHUTDOWN_TIMEOUT is a setting that may be
// raised later. Made at start-up from the environment; telling does nothing
// when no manager listens. Safe to use from any thread.
class ServiceManager {
 public:
  // `socket_path`: the socket's path, "@name" for an abstract one; empty for none.
  explicit ServiceManager(std::string socket_path);

  // STOPPING=1 with EXTEND_TIMEOUT_USEC: the manager waits `time_left` more
  // before it kills the process.
  Status Stopping(std::chrono::microseconds time_left) const;

 private:
  Status Notify(const std::string& message) const;

  const std::string socket_path_;
};

}  // namespace qel::ops
