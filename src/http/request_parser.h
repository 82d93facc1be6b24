#pragma once

// Parsing requests as their bytes arrive: the head into a Request, checked,
// then its body (of announced length or chunked) in pieces. The parser never
// reads; the connection feeds it whatever it has received and keeps what was
// not consumed for the next call.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/defaults.h"
#include "http/message.h"

namespace qel::http {

struct ReadLimits {
  std::size_t head_bytes = 1024 * 1024 + 4096;                  // beyond: 431
  std::uint64_t body_bytes = config::defaults::max_body_bytes;  // beyond: 413
};

// Outcome of feeding a head or a body.
struct ParseOutcome {
  enum class Kind {
    kNeedMore,  // everything given was consumed (or kept): feed more
    kDone,      // the head (or the whole body) is in
    kRefused,   // answer `status` (with `text` after its reason phrase), then close
  };
  Kind kind = Kind::kNeedMore;
  int status = 0;
  std::string text;
  // A refusal that the request log records like a routed request (413).
  bool logged = false;

  static ParseOutcome NeedMore() { return {}; }
  static ParseOutcome Done() { return {Kind::kDone, 0, {}, false}; }
  static ParseOutcome Refused(int status, std::string text = {}, bool logged = false) {
    return {Kind::kRefused, status, std::move(text), logged};
  }
};

// Parses the requests of one connection in turn. Not thread-safe.
class RequestParser {
 public:
  explicit RequestParser(ReadLimits limits);
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Starts the next request, whose head goes into `request` (a fresh one,
  // which must outlive the parse of its head).
  void Begin(Request& request);

  // Parses head bytes from `data`, consuming a prefix of it (`consumed`). On
  // kDone the head is checked: method, target, decoded path and query,
  // version, Host, Expect, and framing (a Transfer-Encoding that does not end
  // in "chunked" is refused, as is any other framing a proxy could read
  // differently).
  ParseOutcome FeedHead(std::string_view data, std::size_t& consumed);

  // About the head just parsed.
  unsigned version() const { return version_; }
  bool keep_alive() const;
  // The client waits for "100 Continue" before it sends its body.
  bool expects_continue() const;
  // A body (of announced length or chunked) is still to come.
  bool has_body() const;
  // The announced length, for a body that has one.
  std::uint64_t content_length() const;

  // Parses body bytes from `data`, consuming a prefix of it; the body's
  // content is appended to `out` (dropped when null). kDone once the body
  // has ended; a body over body_bytes is refused with 413. A chunked body's
  // trailer fields are checked and dropped: they never reach the request,
  // nor change its framing or persistence.
  ParseOutcome FeedBody(std::string_view data, std::size_t& consumed, std::string* out);

 private:
  class Parser;

  ReadLimits limits_;
  std::unique_ptr<Parser> parser_;
  Request* request_ = nullptr;
  unsigned version_ = 11;
  bool expects_continue_ = false;
  bool body_ended_ = false;  // the last chunk and the trailers are in
};

// Splits a request target into the decoded path and the raw query of
// `request`; false when it is not a valid request target.
bool ParseTarget(std::string_view target, Request& request);

}  // namespace qel::http
