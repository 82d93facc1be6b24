#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "s3/environment.h"
#include "sys/result.h"

namespace qel::s3 {

// A store path split at its first "/": bucket before, key after (further "/"
// included). `has_key` is false when the path holds no "/" at all.
struct ObjectName {
  std::string bucket;
  std::string key;
  bool has_key = false;
};
ObjectName SplitStorePath(std::string_view path);

// Where S3 is: scheme, host and port of the endpoint, and whether buckets go
// into the path rather than the host name.
struct Endpoint {
  std::string scheme = "https";
  std::string host;  // e.g. "s3.eu-west-1.amazonaws.com" or "127.0.0.1"
  int port = 0;      // 0: the scheme's default
  bool force_path_style = false;
};

// The regional endpoint https://s3.REGION.amazonaws.com, or the one named by
// AWS_ENDPOINT_URL_S3 (else AWS_ENDPOINT_URL), http:// or https://;
// S3_FORCE_PATH_STYLE=true forces path style. An endpoint URL that cannot be
// parsed (or that holds a path, query or user information) is an Error, and so
// is a region that is not a name of letters, digits and "-". With no endpoint
// URL and an empty region the host stays empty: the client then refuses every
// operation for the missing region.
// An endpoint URL ("http://127.0.0.1:9000", "https://host/") of the kind
// AWS_ENDPOINT_URL* hold; `source` names it in the error.
Result<Endpoint> ParseEndpointUrl(std::string_view url, std::string_view source);

Result<Endpoint> ResolveEndpoint(const Environment& env, const std::string& region);

// True when `bucket` may be the first label of a host name: 3 to 63 lower-case
// letters, digits and "-", starting and ending with a letter or digit, no ".",
// not shaped like an IP address.
bool IsVirtualHostable(std::string_view bucket);

// The address of one object. Path style when forced, when the endpoint host is
// an IP address or "localhost", or when the bucket is not virtual-hostable.
//
// S3 signs the key as it is, "." and ".." segments included. On the wire a
// segment that is "." or ".." is written "%2E" or "%2E%2E", which S3
// decodes back to the key that was signed. Clients differ in what they send:
// curl 7 removes only literal dot segments, so the encoded ones reach S3 as
// written, but browsers (by the WHATWG URL rules) and curl 8 remove the
// encoded ones too, and ask for another key than the one signed.
// The key stays the caller's: its URL is right for clients that send the
// path as written, and GET /get serves it whatever the client.
struct ObjectLocation {
  std::string scheme;
  std::string host;            // Host header value, ":port" included when not default
  std::string canonical_path;  // "/" + encoded key, or "/" + bucket + "/" + encoded key
  std::string wire_path;       // canonical_path with dot segments written %2E
  // scheme://host + wire_path, ready for a query string.
  std::string Url() const { return scheme + "://" + host + wire_path; }
};
ObjectLocation LocateObject(const Endpoint& endpoint, std::string_view bucket,
                            std::string_view key);

}  // namespace qel::s3
