#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"
#include "sys/byte_range.h"

namespace qel::http {

// Conditional and ranged GETs (RFC 9110 sections 8.8, 13 and 14): validators
// of a stored file, If-None-Match / If-Modified-Since answered 304, one
// "bytes=" range answered 206 (416 when it cannot be satisfied). Pure
// functions over a request and a file's size and validators; thread-safe.

// What identifies one version of a stored file.
struct Validators {
  std::string etag;  // with its quotes, e.g. "\"5-17f3a2\""; empty: none
  std::optional<std::chrono::system_clock::time_point> last_modified;
};

// A strong entity tag of a local file: its size and modification time in
// nanoseconds, in hex; nothing that tells where the file lies on disk.
// Files are replaced whole, and the store gives each replacement a later
// modification time than the file it replaces, so two versions of a path
// never share a tag.
std::string LocalFileEtag(std::uint64_t size, std::int64_t mtime_ns);

// The validators of a local file from its stat data.
Validators LocalFileValidators(std::uint64_t size, std::int64_t mtime_ns);

// An S3 object's entity tag as this service sends it: S3's own tag when it
// is a well-formed strong one (quoted), else empty (no tag is better than a
// wrong one).
std::string S3Etag(std::string_view s3_etag);

// IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT" (seconds; the fraction is dropped).
std::string FormatHttpDate(std::chrono::system_clock::time_point t);

// An HTTP-date in any of its three forms (IMF-fixdate, RFC 850, asctime),
// or nullopt.
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text);

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  std::uint64_t length() const { return last - first + 1; }
};

// How to answer a GET of a file of `size` bytes.
struct GetDecision {
  enum Kind {
    kFull,           // 200 with the whole file
    kNotModified,    // 304, no body
    kPartial,        // 206 with `range`
    kUnsatisfiable,  // 416, no body
  };
  Kind kind = kFull;
  ByteRange range;
};

// Evaluates, in the order RFC 9110 section 13.2.2 sets, If-None-Match (weak
// comparison; "*" matches), else If-Modified-Since (ignored when not a
// date), then If-Range (strong comparison, or a date equal to
// Last-Modified) and Range: one satisfiable "bytes=" range is kPartial, one
// that starts at or past the end (or a zero suffix) kUnsatisfiable; several
// ranges, another unit or a malformed header give kFull.
GetDecision EvaluateGet(const Request& request, std::uint64_t size, const Validators& validators);

// The Range header alone, as EvaluateGet reads it.
GetDecision EvaluateRange(std::string_view range_header, std::uint64_t size);

// The one "bytes=" range of a Range header, before the size is known; nullopt
// for what EvaluateRange answers with the whole file (several ranges, another
// unit, a malformed or invalid range).
std::optional<RangeSpec> ParseRange(std::string_view range_header);

// A parsed range against a file of `size` bytes: kPartial or kUnsatisfiable.
GetDecision ResolveRange(const RangeSpec& range, std::uint64_t size);

// What a store that is asked for the file can act on before it knows it: the
// one range (when the header holds one) and the reader's validators as
// EvaluateGet weighs them: If-None-Match when it is "*" or a list of strong
// tags, If-Modified-Since only without If-None-Match and only when it is a
// date (then as an IMF-fixdate). The store
// may fetch just that range, or nothing for a current copy; the answer is
// still EvaluateGet's.
struct GetPreconditions {
  std::optional<RangeSpec> range;
  std::string if_none_match;
  std::string if_modified_since;
};
GetPreconditions ReadPreconditions(const Request& request);

// Puts the decision on `response`: the status, ETag and Last-Modified (on
// 200, 206 and 304), Accept-Ranges: bytes, and Content-Range on 206 and 416.
// The body is the caller's: the whole file, `decision.range` of it, or none.
void ApplyGetDecision(const GetDecision& decision, std::uint64_t size, const Validators& validators,
                      Response& response);

}  // namespace qel::http
