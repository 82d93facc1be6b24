#pragma once

// The settings' defaults and limits as constants, made from the one list in
// config/settings.def: config::defaults::max_body_bytes and so on. Option
// structs elsewhere take their defaults from here, so that a component used
// on its own (in a test, a bench) behaves as the service does unconfigured.
// Header-only: including it links nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace qel::config {

inline constexpr std::uint64_t kKiB = std::uint64_t{1} << 10;
inline constexpr std::uint64_t kMiB = kKiB << 10;
inline constexpr std::uint64_t kGiB = kMiB << 10;

// Limits the entries of settings.def share.
inline constexpr std::uint64_t kMaxBodyCeiling = 64 * kGiB;
inline constexpr std::uint64_t kNoCeiling = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::int64_t kLongestTimeout = 86400;  // seconds

// Where a setting applies, shown by --help.
enum Scope : unsigned {
  kAll = 0,
  kLocalStore = 1u << 0,   // PROFILE without "s3"
  kS3Store = 1u << 1,      // PROFILE with "s3"
  kRedis = 1u << 2,        // PROFILE with "redis"
  kMemoryCache = 1u << 3,  // PROFILE without "redis"
  kHidden = 1u << 4,       // set for the service, not by its operator
};

// What a text setting may hold, and how a refused value is reported.
struct TextRule {
  enum class Echo {
    kValue,             // "NAME=value: why"
    kValueIfPrintable,  // the value only when it holds no control characters, else "..."
    kNever,             // "NAME: why": the value may be a secret
  };
  bool (*accepts)(std::string_view text);  // null: anything
  const char* why;
  Echo echo;
};
// A header value may not carry control characters: they would end the
// header or split the answer.
bool IsHeaderSafe(std::string_view text);
// "*" or an origin "scheme://host[:port]" without path, as browsers send it.
bool IsOrigin(std::string_view text);
// The characters of a bearer token (RFC 6750 token68).
bool IsToken68(std::string_view text);
inline constexpr TextRule kAnyText{nullptr, "", TextRule::Echo::kValue};
inline constexpr TextRule kHeaderValue{IsHeaderSafe,
                                       "control characters are not allowed in a header",
                                       TextRule::Echo::kValueIfPrintable};
inline constexpr TextRule kOrigin{IsOrigin, "expected * or an origin such as https://example.org",
                                  TextRule::Echo::kValueIfPrintable};
inline constexpr TextRule kBearerToken{
    IsToken68, "may hold only letters, digits and - . _ ~ + / =", TextRule::Echo::kNever};

// What each name of a comma-separated list may be (names are trimmed of
// blanks first).
struct ListRule {
  bool (*accepts)(std::string_view name);
  const char* why;
  // A trailing comma ends the list instead of naming an empty entry.
  bool trailing_comma = false;
};
// Whether `name` can be an S3 bucket's name at all: 1 to 255 letters,
// digits, dots, hyphens and underscores, which even legacy bucket names keep
// to. S3 judges the finer rules of today's names itself.
bool IsBucketName(std::string_view name);
// What `qel check` may HEAD: anything without a slash or a blank.
bool IsCheckedBucket(std::string_view name);
inline constexpr ListRule kCheckBuckets{IsCheckedBucket,
                                        "expected bucket names separated by commas", true};
inline constexpr ListRule kStoreBuckets{
    IsBucketName, "expected bucket names (letters, digits, . - _) separated by commas", false};

// One name of an enumerated setting and the value it stands for.
template <typename T>
struct Choice {
  std::string_view name;
  T value;
};
inline constexpr Choice<bool> kLogFormats[] = {{"text", false}, {"json", true}};

namespace defaults {
#define QEL_SIZE(NAME, field, value, ...) inline constexpr std::uint64_t field = value;
#define QEL_COUNT(NAME, field, type, value, ...) inline constexpr type field = value;
#define QEL_DURATION(NAME, field, value, ...) inline constexpr std::chrono::seconds field{value};
#define QEL_BOOL(NAME, field, value, ...) inline constexpr bool field = value;
#define QEL_TEXT(NAME, field, value, ...) inline constexpr std::string_view field = value;
#define QEL_ENUM(NAME, field, type, value, ...) inline constexpr type field = value;
#define QEL_ADDRESS(NAME, field, value, ...) inline constexpr std::string_view field = value;
#define QEL_OPTIONAL_ADDRESS(...)
#define QEL_LIST(...)
#define QEL_PASSED(...)
#include "config/settings.def"
}  // namespace defaults

}  // namespace qel::config
