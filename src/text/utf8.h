#pragma once

#include <cstddef>
#include <string_view>

namespace qel {

// Decodes the well-formed UTF-8 sequence starting at s[i] into `*code_point`
// and returns its length, or returns 0 when the bytes there are not
// well-formed (overlong forms, surrogates and values above U+10FFFF are not).
// An ASCII byte is a sequence of length 1.
inline size_t DecodeUtf8(std::string_view s, size_t i, char32_t* code_point) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [](unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return c >= lo && c <= hi;
  };
  const size_t left = s.size() - i;
  const unsigned char lead = at(0);
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    if (left < 2 || !cont(at(1))) return 0;
    *code_point = (lead & 0x1Fu) << 6 | (at(1) & 0x3Fu);
    return 2;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = lead == 0xED ? 0x9F : 0xBF;
    if (left < 3 || !cont(at(1), lo, hi) || !cont(at(2))) return 0;
    *code_point = (lead & 0x0Fu) << 12 | (at(1) & 0x3Fu) << 6 | (at(2) & 0x3Fu);
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    unsigned char lo = lead == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = lead == 0xF4 ? 0x8F : 0xBF;
    if (left < 4 || !cont(at(1), lo, hi) || !cont(at(2)) || !cont(at(3))) return 0;
    *code_point =
        (lead & 0x07u) << 18 | (at(1) & 0x3Fu) << 12 | (at(2) & 0x3Fu) << 6 | (at(3) & 0x3Fu);
    return 4;
  }
  return 0;
}

}  // namespace qel
