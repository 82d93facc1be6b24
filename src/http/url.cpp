/*
 * Converts between percent-escaped text and raw bytes. Both decoders share one loop that appends
 * to the caller's string and reports the offset where it stopped; one reduces that to a bool, the
 * other quotes the text there in an error. Escaping goes the other way, with a predicate choosing
 * the bytes that stay.
 */
#include "http/url.h"

#include "text/paths.h"

namespace qel::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool KeptInPath(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return c != 0 &&
         std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Decodes `s` onto `out`; returns the offset of the first malformed escape,
// or npos.
size_t DecodeInto(std::string_view s, bool plus_is_blank, std::string& out) {
  out.reserve(out.size() + s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t special = s.find_first_of(plus_is_blank ? "%+" : "%", i);
    if (special == std::string_view::npos) special = s.size();
    out.append(s, i, special - i);
    i = special;
    if (i == s.size()) break;
    if (s[i] == '+') {
      out.push_back(' ');
      ++i;
      continue;
    }
    // Both digits must lie inside `s`: "%4" has size 2 and stops here, "%41" has size 3 and goes
    // on.
    if (i + 2 >= s.size()) return i;
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return i;
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 3;
  }
  return std::string_view::npos;
}

}  // namespace

bool PercentDecode(std::string_view s, bool plus_is_blank, std::string& out) {
  return DecodeInto(s, plus_is_blank, out) == std::string_view::npos;
}

Result<std::string> DecodePath(std::string_view path) {
  std::string out;
  size_t bad = DecodeInto(path, /*plus_is_blank=*/false, out);
  // `substr` clips at the end, so a cut-off "%4" is quoted as just that.
  if (bad != std::string_view::npos)
    return Error{"invalid URL escape \"" + std::string(path.substr(bad, 3)) + "\""};
  return out;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  // "%" is not kept, so text already escaped is escaped again: "%20" becomes "%2520".
  AppendPercentEncoded(out, path, KeptInPath);
  return out;
}

}  // namespace qel::http
