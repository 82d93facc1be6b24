/*
 * Computes AWS Signature Version 4 in two forms: SignHeaders returns headers to add to a request,
 * PresignQuery a query string that carries the signature itself. Both format the time once, derive
 * the scope from it, build a canonical request and pass all three to Signature, which hashes the
 * request and signs the result with the key from SigningKey. What is sent has to match what was
 * signed, so encoding, sorting and blank folding follow fixed rules here. OpenSSL failures throw
 * std::runtime_error.
 */
#include "s3/signer.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "text/paths.h"

namespace qel::s3 {
namespace {

using Digest = std::array<unsigned char, 32>;

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// Fetched once: an implicit fetch on every call costs more than the hashing
// of a short canonical request.
const EVP_MD* Sha256Md() {
  // Initialised once even when several threads call, and kept for the life of the process. A
  // failed fetch is kept too, so later calls throw again.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw std::runtime_error("openssl: no SHA-256 implementation");
  return md;
}

EVP_MAC* HmacMac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) throw std::runtime_error("openssl: no HMAC implementation");
  return mac;
}

Digest Sha256(std::string_view bytes) {
  Digest out{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, Sha256Md(), nullptr) != 1 ||
      length != out.size()) {
    throw std::runtime_error("openssl: SHA-256 failed");
  }
  return out;
}

struct MacContextDeleter {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

Digest HmacSha256(const unsigned char* key, size_t key_length, std::string_view data) {
  std::unique_ptr<EVP_MAC_CTX, MacContextDeleter> ctx(EVP_MAC_CTX_new(HmacMac()));
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  Digest out{};
  size_t length = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key, key_length, params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
          1 ||
      EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1 || length != out.size()) {
    throw std::runtime_error("openssl: HMAC-SHA-256 failed");
  }
  return out;
}

Digest HmacSha256(const Digest& key, std::string_view data) {
  return HmacSha256(key.data(), key.size(), data);
}

// Writes the high half of each byte first: 0xAF becomes "af". Signature Version 4 requires lower
// case, because the hex text itself is hashed or compared.
std::string Hex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(digest.size() * 2, '\0');
  for (size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 15];
  }
  return out;
}

// "20130524T000000Z" and its first eight characters, the scope's date.
std::string AmzDate(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// The signing key depends only on the secret, the day, the region and the
// service, so each thread keeps the last one it derived: a burst of presigns
// then costs one HMAC each instead of five.
Digest SigningKey(const std::string& secret, std::string_view date, const std::string& region,
                  const std::string& service) {
  struct Cached {
    std::string secret, date, region, service;
    Digest key{};
  };
  // One entry per thread needs no lock, but a thread that alternates between two regions or
  // secrets derives the key anew each time.
  thread_local Cached cached;
  if (!cached.date.empty() && cached.date == date && cached.region == region &&
      cached.service == service && cached.secret == secret) {
    return cached.key;
  }
  const std::string first_key = "AWS4" + secret;
  Digest key =
      HmacSha256(reinterpret_cast<const unsigned char*>(first_key.data()), first_key.size(), date);
  // Each result is the key of the next step, so the order of date, region, service and terminator
  // is part of the algorithm.
  key = HmacSha256(key, region);
  key = HmacSha256(key, service);
  key = HmacSha256(key, "aws4_request");
  cached = Cached{secret, std::string(date), region, service, key};
  return key;
}

// Has to name the same day, region and service that SigningKey uses, or the signature would not
// fit its scope. Example: 20130524/us-east-1/s3/aws4_request.
std::string CredentialScope(std::string_view date, const SigningInput& input) {
  std::string scope;
  scope.reserve(64);
  scope.append(date).append("/").append(input.region).append("/").append(input.service);
  scope.append("/aws4_request");
  return scope;
}

// Names and values encoded, sorted by name and then value, joined by "&".
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query) {
    encoded.emplace_back(UriEncode(name, false), UriEncode(value, false));
  }
  // Sorting follows encoding because the two orders differ: "{" comes after "z", but its encoded
  // form starts with "%", which comes before letters and digits.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    out.append(name).append("=").append(value);
  }
  return out;
}

// Leading and trailing blanks cut, inner runs of blanks folded into one space.
std::string CanonicalHeaderValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  bool pending_blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // A blank is only remembered, then written when another character follows. Leading and
      // trailing ones thus vanish, and "  a   b " becomes "a b".
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    out.push_back(c);
  }
  return out;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct CanonicalHeaders {
  std::string block;    // "name:value\n" for each, sorted
  std::string signed_;  // "name;name"
};

// Host from the input, the rest as given; repeated names join their values
// with "," in the order given.
CanonicalHeaders Canonicalize(const std::string& host, const Headers& headers) {
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(headers.size() + 1);
  entries.emplace_back("host", CanonicalHeaderValue(host));
  for (const auto& [name, value] : headers) {
    std::string lower = Lower(name);
    // A host given among the headers is skipped, or its value would be joined to the one from the
    // input.
    if (lower == "host") continue;
    entries.emplace_back(std::move(lower), CanonicalHeaderValue(value));
  }
  // Stability keeps repeated names in the order given, which is the order their values are joined
  // in.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  CanonicalHeaders out;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Sorting has put equal names side by side. Headers x-a: 1 and x-a: 2 give the line "x-a:1,2"
    // and a single "x-a" in signed_.
    const bool repeat = i > 0 && entries[i].first == entries[i - 1].first;
    if (repeat) {
      out.block.pop_back();  // the previous line's "\n"
      out.block.append(",").append(entries[i].second).append("\n");
      continue;
    }
    if (!out.signed_.empty()) out.signed_.push_back(';');
    out.signed_.append(entries[i].first);
    out.block.append(entries[i].first).append(":").append(entries[i].second).append("\n");
  }
  return out;
}

// Signs four lines: algorithm, time, scope and the hash of the canonical request. The key's day is
// cut from amz_date, just as both callers do for the scope, so the two cannot disagree.
std::string Signature(const SigningInput& input, const Credentials& credentials,
                      const std::string& amz_date, const std::string& scope,
                      const std::string& canonical_request) {
  std::string to_sign;
  to_sign.reserve(160);
  to_sign.append(kAlgorithm).append("\n").append(amz_date).append("\n").append(scope);
  to_sign.append("\n").append(Sha256Hex(canonical_request));
  const Digest key =
      SigningKey(credentials.secret_access_key, std::string_view(amz_date).substr(0, 8),
                 input.region, input.service);
  return Hex(HmacSha256(key, to_sign));
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  return Hex(Sha256(bytes));
}

// Leaves the characters Signature Version 4 calls unreserved and encodes the rest. A slash can be
// kept for paths, where it separates; in query names and values it is data and has to be encoded.
std::string UriEncode(std::string_view bytes, bool keep_slash) {
  std::string out;
  AppendPercentEncoded(out, bytes, [keep_slash](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
  });
  return out;
}

// Returns only the new headers; the caller sends them along with input.headers, which are signed
// too and so must go out with the same values.
Headers SignHeaders(const SigningInput& input, const Credentials& credentials) {
  const std::string amz_date = AmzDate(input.time);
  const std::string scope = CredentialScope(std::string_view(amz_date).substr(0, 8), input);

  Headers added;
  added.emplace_back("x-amz-date", amz_date);
  if (input.service == "s3") added.emplace_back("x-amz-content-sha256", input.payload_hash);
  if (!credentials.session_token.empty()) {
    added.emplace_back("x-amz-security-token", credentials.session_token);
  }

  // The new headers are signed together with the caller's; authorization joins them only
  // afterwards, as it holds the signature.
  Headers all = input.headers;
  all.insert(all.end(), added.begin(), added.end());
  const CanonicalHeaders canonical = Canonicalize(input.host, all);

  std::string request;
  request.reserve(256 + canonical.block.size());
  // canonical_path goes in as given, so it must already be encoded the way the URL carries it.
  request.append(input.method).append("\n").append(input.canonical_path).append("\n");
  request.append(CanonicalQuery(input.query)).append("\n");
  // The block already ends in a newline, so the one added here makes the blank line the format
  // requires before the signed names.
  request.append(canonical.block).append("\n");
  request.append(canonical.signed_).append("\n").append(input.payload_hash);

  const std::string signature = Signature(input, credentials, amz_date, scope, request);
  std::string authorization;
  authorization.reserve(200);
  authorization.append(kAlgorithm).append(" Credential=").append(credentials.access_key_id);
  authorization.append("/").append(scope).append(",SignedHeaders=").append(canonical.signed_);
  authorization.append(",Signature=").append(signature);
  added.emplace_back("authorization", std::move(authorization));
  return added;
}

// Signs the host header alone and marks the payload as unsigned: input.headers and
// input.payload_hash are not read, so other headers and the body lie outside the signature.
std::string PresignQuery(const SigningInput& input, const Credentials& credentials,
                         std::chrono::seconds expires) {
  const std::string amz_date = AmzDate(input.time);
  const std::string scope = CredentialScope(std::string_view(amz_date).substr(0, 8), input);

  auto query = input.query;
  // Added before the canonical query is built, so the signature covers the expiry and the session
  // token as well.
  query.emplace_back("X-Amz-Algorithm", std::string(kAlgorithm));
  query.emplace_back("X-Amz-Credential", credentials.access_key_id + "/" + scope);
  query.emplace_back("X-Amz-Date", amz_date);
  query.emplace_back("X-Amz-Expires", std::to_string(expires.count()));
  if (!credentials.session_token.empty()) {
    query.emplace_back("X-Amz-Security-Token", credentials.session_token);
  }
  query.emplace_back("X-Amz-SignedHeaders", "host");
  const std::string canonical_query = CanonicalQuery(query);

  std::string request;
  request.reserve(256 + canonical_query.size());
  request.append(input.method).append("\n").append(input.canonical_path).append("\n");
  request.append(canonical_query).append("\n");
  request.append("host:").append(CanonicalHeaderValue(input.host)).append("\n\n");
  request.append("host\n").append(kUnsignedPayload);

  // Returns the very text that was signed, already encoded and sorted; the signature is appended
  // last because it cannot cover itself.
  std::string out = canonical_query;
  out.append("&X-Amz-Signature=").append(Signature(input, credentials, amz_date, scope, request));
  return out;
}

}  // namespace qel::s3
