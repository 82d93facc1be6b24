#pragma once

// What the credential sources share: reading their answers and the small
// files they name. Internal to src/s3/.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "s3/credentials.h"
#include "sys/result.h"

namespace qel::s3 {

// Seconds since the epoch of "2024-01-31T12:00:00Z" (fractions and "+hh:mm"
// offsets accepted); nullopt when the text is not such a time.
std::optional<std::chrono::system_clock::time_point> ParseIso8601(std::string_view text);

// The members of a JSON credentials answer (AccessKeyId, SecretAccessKey,
// the session token, Expiration); `token_field` differs between sources
// ("Token" or "SessionToken"). Errors start with `source` and never repeat
// the answer.
Result<Credentials> CredentialsFromJson(std::string_view text, std::string_view source,
                                        std::string_view token_field);

bool HasLineBreak(std::string_view text);

// Without the line breaks and spaces at its end.
std::string TrimLineEnd(std::string text);

// The whole file; errors name `what` and the path.
Result<std::string> ReadSmallFile(const std::string& path, std::string_view what);

// " " and an AWS error code when `code` is a short word (letters, digits,
// "." and "_"); empty for anything else, which is not repeated.
std::string SafeCode(std::string_view code);

}  // namespace qel::s3
