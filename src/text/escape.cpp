/*
 * Rewrites control bytes as visible escapes in a single pass; the escaper and the yes-or-no check
 * share one byte test, so they agree on what counts as a control byte.
 */
#include "text/escape.h"

namespace qel {
namespace {

bool IsControl(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

}  // namespace

void AppendEscapingControls(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!IsControl(c)) {
      out.push_back(ch);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else {
      out.append("\\x");
      // The high half comes first: 0x1B gives the digits 1 and b, so the output reads \x1b.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

bool HasControlBytes(std::string_view text) {
  for (char ch : text)
    if (IsControl(static_cast<unsigned char>(ch))) return true;
  return false;
}

}  // namespace qel
