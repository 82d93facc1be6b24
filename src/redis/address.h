#pragma once

// Where a Redis server is, read from an address text the same way by every
// client of this service (the URL cache, the pending marks, the start-up
// checks), so that they all reach the same server or all refuse the text.

#include <cstddef>
#include <string>
#include <string_view>

#include "config/defaults.h"

namespace qel::redis {

inline constexpr std::string_view kDefaultAddress = config::defaults::redis_url;

// The largest value any client here takes from Redis. Values are presigned
// URLs and short marks, a few KiB at most; anything bigger is not ours, and
// reading it would only let a stray peer fill memory.
inline constexpr std::size_t kMaxValueBytes = 64 * 1024;

// An address worked out once from its text:
//   "host:port"     a host name, split at the last colon;
//   "[v6]:port"     an IPv6 literal in brackets ("[::1]:6379");
//   ":port"         localhost;
//   "/path"         a Unix-domain socket;
//   ""              kDefaultAddress.
// The port is required (1-65535, digits only). Anything else is kInvalid and
// is never looked up: a URL ("redis://h:1"), an IPv6 literal without
// brackets, stray spaces. Never echoes the text into an error.
struct Endpoint {
  enum class Kind { kTcp, kUnix, kInvalid };
  Kind kind = Kind::kInvalid;
  std::string host;      // kTcp: a host name or an IP literal, without brackets
  int port = 0;          // kTcp
  bool literal = false;  // kTcp: `host` is an IP address, no lookup needed
  std::string path;      // kUnix

  static Endpoint Parse(std::string_view address);
};

}  // namespace qel::redis
