#pragma once

#include <string>
#include <string_view>

#include "result.h"

namespace qel::http {

// Appends the percent-decoding of `s` to `out` ("%XX" is the byte XX; with
// `plus_is_blank`, as in form data, "+" is a blank). Returns false, leaving
// `out` partly written, when a "%" is not followed by two hex digits.
bool PercentDecode(std::string_view s, bool plus_is_blank, std::string& out);

// Decodes the path of a request target: "%XX" becomes the byte, "+" stays.
// A malformed escape is an error.
Result<std::string> DecodePath(std::string_view path);

// Escapes a path for use in a URL: unreserved characters and
// "$&+,/:;=@" stay, every other byte becomes "%XX" (upper-case hex).
std::string EscapePath(std::string_view path);

// The shortest path lexically equivalent to `path`: runs of "/" collapse, "."
// elements go, ".." removes the element before it (and is dropped right after
// a leading "/", kept at the start of a relative path), a trailing "/" goes
// unless the result is "/". An empty result is ".".
std::string CleanPath(std::string_view path);

}  // namespace qel::http
