/*
 * Checks a request's bearer token by hashing it and comparing it with the digest stored at
 * construction, and builds the 401 answer for a caller that refuses the request.
 */
#include "http/bearer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace qel::http {
namespace {

// SHA-256 of `text`: compared digests have one length whatever the tokens'.
void Digest(std::string_view text, unsigned char out[32]) {
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), out, &length, EVP_sha256(), nullptr);
}

}  // namespace

BearerCheck::BearerCheck(std::string_view token) : enabled_(!token.empty()) {
  if (enabled_) Digest(token, digest_);
}

bool BearerCheck::Allows(const Request& request) const {
  if (!enabled_) return true;
  std::string_view value = request.HeaderValue("Authorization");
  // At least seven characters must be present before index 6 is read and the prefix removed.
  if (value.size() < 7 || !EqualsIgnoreCase(value.substr(0, 6), "Bearer") || value[6] != ' ')
    return false;
  value.remove_prefix(7);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return false;
  unsigned char given[32];
  Digest(value, given);
  // Both sides are 32-byte digests, and CRYPTO_memcmp does not stop at the first difference.
  return CRYPTO_memcmp(given, digest_, sizeof given) == 0;
}

void Unauthorized(Response& response) {
  response.status = 401;
  // Clearing first drops headers set earlier, so it must precede the SetHeader calls.
  response.headers.clear();
  response.SetHeader("Content-Type", "application/json; charset=utf-8");
  response.SetHeader("WWW-Authenticate", "Bearer");
  response.body = R"({"error":"unauthorized"})";
}

}  // namespace qel::http
