/*
 * Both forms encode through OpenSSL's EVP_EncodeBlock; the line-cutting one encodes the whole
 * input first and slices the finished text, so cutting never changes the padding.
 */
#include "support/base64.h"

#include <openssl/evp.h>

#include <climits>
#include <cstdlib>

namespace qel::testing {

std::string Base64(std::string_view bytes) {
  if (bytes.size() > INT_MAX / 4 * 3 - 3) std::abort();      // EVP_EncodeBlock counts in int
  // Four bytes need 4 * 2 + 1 = 9 characters; the call then returns 8, and the resize drops the
  // terminator.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // room for its terminator
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

std::string Base64Lines(std::string_view bytes, std::size_t line, std::string_view separator) {
  const std::string plain = Base64(bytes);
  if (line == 0) return plain;
  std::string text;
  text.reserve(plain.size() + plain.size() / line * separator.size());
  // append stops at the end of the text, so the last line may be shorter.
  for (std::size_t at = 0; at < plain.size(); at += line) {
    if (at != 0) text += separator;
    text.append(plain, at, line);
  }
  return text;
}

}  // namespace qel::testing
