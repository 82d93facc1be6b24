// The Content-Range of S3 answers, against a plain restatement of its form:
// "bytes " then FIRST-LAST or "*", "/", TOTAL, decimal numbers that fit in
// 64 bits, a span in order and inside the total.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "s3/content_range.h"

namespace {

// Reads digits only: an empty string, a sign or a space gives nullopt, while leading zeros pass.
std::optional<std::uint64_t> Decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With v at
    // 1844674407370955161, a next digit of 5 just fits and a 6 is refused.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

std::optional<qel::s3::ContentRange> Reference(std::string_view s) {
  // On text shorter than six characters substr clamps and the comparison fails, so remove_prefix
  // never cuts more than there is.
  if (s.substr(0, 6) != "bytes ") return std::nullopt;
  s.remove_prefix(6);
  const auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  qel::s3::ContentRange r;
  // The split is at the first slash, so a second one lands in the total and Decimal refuses it.
  auto total = Decimal(s.substr(slash + 1));
  if (!total) return std::nullopt;
  r.total = *total;
  const std::string_view span = s.substr(0, slash);
  if (span == "*") return r;
  const auto dash = span.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = Decimal(span.substr(0, dash)), last = Decimal(span.substr(dash + 1));
  // With first <= last, testing last against the total bounds both ends; "0-0/0" is refused.
  if (!first || !last || *last < *first || *last >= r.total) return std::nullopt;
  r.first = *first;
  r.last = *last;
  r.has_span = true;
  return r;
}

bool Same(const qel::s3::ContentRange& a, const qel::s3::ContentRange& b) {
  // Without a span, first and last carry no meaning and are not compared.
  return a.has_span == b.has_span && a.total == b.total &&
         (!a.has_span || (a.first == b.first && a.last == b.last));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = qel::s3::ParseContentRange(text);
  const auto expected = Reference(text);
  if (parsed.has_value() != expected.has_value()) std::abort();
  if (!parsed) return 0;
  if (!Same(*parsed, *expected)) std::abort();
  if (parsed->has_span && (parsed->first > parsed->last || parsed->last >= parsed->total))
    std::abort();
  // Written back plainly, it reads the same.
  const std::string plain =
      "bytes " +
      (parsed->has_span ? std::to_string(parsed->first) + "-" + std::to_string(parsed->last)
                        : std::string("*")) +
      "/" + std::to_string(parsed->total);
  // Values are compared, not text, because "bytes 007-9/10" is rebuilt as "bytes 7-9/10".
  const auto again = qel::s3::ParseContentRange(plain);
  if (!again || !Same(*again, *parsed)) std::abort();
  return 0;
}
