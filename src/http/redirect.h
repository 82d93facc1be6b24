#pragma once

#include <string>
#include <string_view>

#include "http/message.h"

namespace qel::http {

// Turns `response` into a redirect to `url` with the given 3xx status.
//
// A URL without scheme and host is first made an absolute path: one not
// beginning with "/" is resolved against the directory of request.path, and
// the part before the first "?" is cleaned (CleanPath), a trailing "/" kept;
// the rest is left alone. An absolute URL ("scheme:..." or "//host...") is the
// target as it stands. "Location" holds the target with each byte >= 0x80 as
// "%xx"; a GET (or HEAD) answer also gets a short HTML body linking to it.
void WriteRedirect(const Request& request, std::string_view url, int status, Response& response);

// The target of the redirect that takes a trailing "/" off the request path:
// the path (behind a sanitised "X-Forwarded-Prefix", if any) without its last
// "/", escaped for a URL, followed by "?" and the raw query when the request
// has a query.
std::string TrailingSlashTarget(const Request& request);

}  // namespace qel::http
