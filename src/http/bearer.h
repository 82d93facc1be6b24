#pragma once

#include <string>
#include <string_view>

#include "http/message.h"

namespace qel::http {

// Write protection by a shared secret (SAVE_TOKEN). Holds a digest of the
// token, never the token in a form that could end up in a log; immutable,
// thread-safe.
class BearerCheck {
 public:
  // An empty token: every request passes.
  explicit BearerCheck(std::string_view token);
  bool enabled() const { return enabled_; }

  // True when checking is off, or `request` carries
  // "Authorization: Bearer <token>" with exactly the token (scheme in any
  // case). The comparison takes the same time wherever a wrong token
  // differs, and whatever its length.
  bool Allows(const Request& request) const;

 private:
  bool enabled_ = false;
  unsigned char digest_[32] = {};
};

// 401 {"error":"unauthorized"} with WWW-Authenticate: Bearer.
void Unauthorized(Response& response);

}  // namespace qel::http
