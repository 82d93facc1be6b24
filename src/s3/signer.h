#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "s3/credentials.h"
#include "s3/http_client.h"

namespace qel::s3 {

// SHA-256 of `bytes` as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view bytes);

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// Percent-encoding as Signature Version 4 prescribes: unreserved characters
// (A-Z a-z 0-9 - . _ ~) stay, every other byte is "%" and two upper-case hex
// digits; with `keep_slash`, "/" stays as well (object keys in paths).
std::string UriEncode(std::string_view bytes, bool keep_slash);

// What the signer needs of a request. `canonical_path` is already encoded
// (as it goes on the wire); query parameters are given unencoded.
struct SigningInput {
  std::string method;
  std::string host;  // the Host header's value, with ":port" when not default
  std::string canonical_path;
  std::vector<std::pair<std::string, std::string>> query;
  Headers headers;           // signed, besides host; x-amz-date etc. are added
  std::string payload_hash;  // hex SHA-256 of the body, or UNSIGNED-PAYLOAD
  std::string region;
  std::string service = "s3";
  std::chrono::system_clock::time_point time;
};

// Signs in the Authorization header form: returns the headers to add to the
// request (x-amz-date, x-amz-content-sha256 for S3, x-amz-security-token when
// there is a session token, and authorization).
Headers SignHeaders(const SigningInput& input, const Credentials& credentials);

// The presigned query-string form: returns the full query (after "?") with
// X-Amz-Algorithm, -Credential, -Date, -Expires, -Security-Token (only with a
// session token), -SignedHeaders ("host") in sorted order and X-Amz-Signature
// last. The payload hash is UNSIGNED-PAYLOAD whatever `input` says.
std::string PresignQuery(const SigningInput& input, const Credentials& credentials,
                         std::chrono::seconds expires);

}  // namespace qel::s3
