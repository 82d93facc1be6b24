#pragma once

#include <string>
#include <string_view>

#include "sys/result.h"
#include "text/paths.h"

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

// Lexical path cleaning, shared with the store (see text/paths.h).
using ::qel::CleanPath;

}  // namespace qel::http
