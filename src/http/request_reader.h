#pragma once

// Reading requests off a connection: the head, parsed into a Request and
// checked, then its body (of known length or chunked). Outcomes are values:
// a request, a refusal to answer before closing, or a closed connection.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/message.h"
#include "http/socket_io.h"

namespace qel::http {

struct ReadLimits {
  std::size_t head_bytes = 1024 * 1024 + 4096;  // beyond: 431
  std::uint64_t body_bytes = 536870912;         // beyond: 413
  // How long a head may take from its first byte, and how long a body may
  // pause between two pieces, before the connection is given up.
  Clock::duration head_timeout = std::chrono::seconds(60);
  Clock::duration stall_timeout = std::chrono::seconds(60);
};

struct ReadOutcome {
  enum class Kind {
    kDone,     // the head (or body) is in
    kRefused,  // answer `status` (with `text` after its reason phrase), then close
    kClosed,   // the connection ended, failed or timed out: close without a word
  };
  Kind kind = Kind::kDone;
  int status = 0;
  std::string text;
  // A refusal that the request log records like a routed request (413).
  bool logged = false;

  static ReadOutcome Done() { return {}; }
  static ReadOutcome Closed() { return {Kind::kClosed, 0, {}, false}; }
  static ReadOutcome Refused(int status, std::string text = {}, bool logged = false) {
    return {Kind::kRefused, status, std::move(text), logged};
  }
};

// Reads the requests of one connection in turn. Bytes that arrive with a head
// beyond it are kept for the body or the next request. Not thread-safe; the
// source must outlive the reader.
class RequestReader {
 public:
  RequestReader(ByteSource& source, ReadLimits limits);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Reads and checks the next head into `request` (a fresh one): method,
  // target, decoded path and query, version, headers. Waits for its first
  // byte until `first_byte_by`; the whole head must then arrive within
  // head_timeout of that byte, and by `head_by` at the latest.
  ReadOutcome ReadHead(Request& request, Clock::time_point first_byte_by,
                       Clock::time_point head_by);

  // About the head just read.
  unsigned version() const { return version_; }
  bool keep_alive() const;
  // The client waits for "100 Continue" before it sends its body.
  bool expects_continue() const;
  // A body of announced length is still to come.
  bool has_known_length_body() const;
  // A chunked body is still to come.
  bool has_chunked_body() const;

  // The body of announced length, read as the caller asks. Valid until the
  // next ReadHead.
  BodyReader& known_length_body();

  // Reads and drops what is left of the body of announced length; false when
  // the connection failed or stalled first.
  bool SkipKnownLengthBody();

  // Reads a chunked body into the body of the request of the last head, or
  // reads and drops it when `keep` is false. Over body_bytes: refused, 413.
  ReadOutcome ReadChunkedBody(bool keep);

 private:
  class Parser;
  class Stream;
  class LengthBody;

  ByteSource& source_;
  ReadLimits limits_;
  std::unique_ptr<Stream> stream_;
  std::unique_ptr<Parser> parser_;
  std::unique_ptr<LengthBody> body_;
  unsigned version_ = 11;
  bool expects_continue_ = false;
};

// Splits a request target into the decoded path and the raw query of
// `request`; false when it is not a valid request target.
bool ParseTarget(std::string_view target, Request& request);

}  // namespace qel::http
