// Query strings and request paths as they come off the wire, checked against
// a plain restatement of the form-decoding rules.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/query.h"
#include "http/url.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns nullopt when an escape is cut short or has a digit that is not hex. With plus_is_blank
// false a '+' stays as it is, which is the rule for paths.
std::optional<std::string> FormDecode(std::string_view s, bool plus_is_blank) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus_is_blank) {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both digits must be there: %4 at the end has i + 2 equal to the size and fails, while %41
      // passes.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const qel::http::Query query = qel::http::ParseQuery(raw);

  std::vector<std::pair<std::string, std::string>> expected;
  std::size_t start = 0;
  // The <= gives an empty last piece its turn, after a trailing & or for empty input. It is
  // skipped below, and start then lies past the size, which ends the loop.
  while (start <= raw.size()) {
    std::size_t end = raw.find('&', start);
    if (end == std::string_view::npos) end = raw.size();
    const std::string_view piece = raw.substr(start, end - start);
    start = end + 1;
    // A ';' drops its whole piece: a;b=1&path=x leaves path=x alone.
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    const std::size_t eq = piece.find('=');
    // Without '=' eq is npos, so the whole piece becomes the name and the value is empty.
    auto name = FormDecode(piece.substr(0, eq), true);
    auto value = FormDecode(eq == std::string_view::npos ? "" : piece.substr(eq + 1), true);
    // A bad escape in either half drops this pair but keeps the others.
    if (name && value) expected.emplace_back(std::move(*name), std::move(*value));
  }
  if (query.size() != expected.size()) std::abort();
  // Repeated names count as separate pairs in the size, but Get must give the value of the first
  // one.
  for (const auto& [name, value] : expected) {
    if (!query.Has(name)) std::abort();
    std::string_view first;
    for (const auto& [n, v] : expected)
      if (n == name) {
        first = v;
        break;
      }
    if (query.Get(name) != first) std::abort();
  }

  auto decoded = qel::http::DecodePath(raw);
  auto reference = FormDecode(raw, false);
  if (decoded.ok() != reference.has_value()) std::abort();
  if (decoded && *decoded != *reference) std::abort();
  // Escaping a decoded path and decoding it again gives the path back.
  if (decoded) {
    auto again = qel::http::DecodePath(qel::http::EscapePath(*decoded));
    if (!again || *again != *decoded) std::abort();
  }
  return 0;
}
