#pragma once

// Base64 text for test inputs, written by OpenSSL so that the service's own
// decoder is checked against an encoder it shares no code with. Stateless,
// thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::testing {

// Padded base64 with the standard alphabet, on one line.
std::string Base64(std::string_view bytes);

// The same text cut into lines of `line` characters joined by `separator`
// (none after the last line), as mail-style encoders write it.
std::string Base64Lines(std::string_view bytes, std::size_t line, std::string_view separator);

}  // namespace qel::testing
