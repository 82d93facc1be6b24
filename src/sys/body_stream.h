#pragma once

#include <cstdint>
#include <string>

#include "sys/result.h"

namespace qel {

// A body produced piece by piece while it is sent (an S3 object, say), so
// that a slow reader holds at most a few pieces in memory. Next() runs on a
// worker thread, never on an event loop, and may block; it is called by one
// thread at a time.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The length of the whole body, announced before its first byte.
  virtual std::uint64_t length() const = 0;
  // The next piece, empty once all `length()` bytes were given, or an Error
  // (the answer is then cut short: its head is already out).
  virtual Result<std::string> Next() = 0;
};

}  // namespace qel
