/*
 * Parses a Content-Range value strictly: the prefix, the slash, the numbers and the span's order
 * are each checked, and the first mismatch gives nullopt.
 */
#include "s3/content_range.h"

#include <charconv>
#include <system_error>

namespace qel::s3 {

std::optional<ContentRange> ParseContentRange(std::string_view text) {
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  ContentRange range;
  auto number = [](std::string_view digits, std::uint64_t& out) {
    if (digits.empty()) return false;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // from_chars reports overflow through ec and stops at the first non-digit, so both tests are
    // needed: "12x" parses as 12 but leaves end short of the text.
    return ec == std::errc() && end == digits.data() + digits.size();
  };
  if (!number(text.substr(slash + 1), range.total)) return std::nullopt;
  std::string_view span = text.substr(0, slash);
  if (span != "*") {
    auto dash = span.find('-');
    if (dash == std::string_view::npos || !number(span.substr(0, dash), range.first) ||
        !number(span.substr(dash + 1), range.last) || range.last < range.first ||
        range.last >= range.total) {
      return std::nullopt;
    }
    range.has_span = true;
  }
  return range;
}

}  // namespace qel::s3
