#include "http/json_string.h"

#include <array>
#include <cstdint>

#include "text/utf8.h"

namespace qel::http {
namespace {

enum ByteClass : uint8_t { kSafe, kEscape, kNonAscii };

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&')
      classes[c] = kEscape;
    else if (c >= 0x80)
      classes[c] = kNonAscii;
    else
      classes[c] = kSafe;
  }
  return classes;
}

constexpr std::array<uint8_t, 256> kClasses = MakeClasses();

void AppendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default: {
      char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, sizeof esc);
    }
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + bytes.size() + 2);
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    const uint8_t cls = kClasses[c];
    if (cls == kSafe) {
      ++i;
      continue;
    }
    if (cls == kNonAscii) {
      char32_t cp;
      size_t len = DecodeUtf8(bytes, i, &cp);
      // U+2028 and U+2029 end lines in JavaScript.
      bool line_separator = len != 0 && (cp == 0x2028 || cp == 0x2029);
      if (len != 0 && !line_separator) {
        i += len;
        continue;
      }
      out.append(bytes, run, i - run);
      if (line_separator) {
        out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
        // Both separators take three bytes in UTF-8.
        i += 3;
      } else {
        out.append("\\ufffd");
        // Only one byte is skipped, so decoding is tried again at the very next one.
        ++i;
      }
      run = i;
      continue;
    }
    out.append(bytes, run, i - run);
    AppendEscape(out, c);
    run = ++i;
  }
  out.append(bytes, run, i - run);
  out.push_back('"');
}

}  // namespace qel::http
