#pragma once

#include <string>
#include <string_view>

namespace qel::http {

// Appends `bytes` to `out` as a JSON string literal, quotes included, safe to
// embed in HTML: '"' and '\' get a backslash; LF, CR and TAB are \n, \r, \t;
// other control bytes and '<', '>', '&' are \u00xx; U+2028 and U+2029 are
// escaped; each byte that is not part of well-formed UTF-8 becomes \ufffd.
// Well-formed non-ASCII text is copied as it is.
void AppendJsonString(std::string& out, std::string_view bytes);

}  // namespace qel::http
