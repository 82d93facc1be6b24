// "content" texts, with or without a data: prefix, checked against a plain
// restatement of the rules: cut the prefix, drop CR and LF, then strict
// base64 with complete, padded groups. The streaming decoder, fed in pieces,
// must agree with the one-piece decode.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "save/base64.h"
#include "save/save_request.h"

namespace {

int SextetOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<std::string> ReferenceBase64(std::string_view text) {
  std::string kept;
  for (char c : text)
    if (c != '\r' && c != '\n') kept.push_back(c);
  if (kept.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t g = 0; g < kept.size(); g += 4) {
    const bool last = g + 4 == kept.size();
    int pads = 0;
    std::uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = kept[g + k];
      if (c == '=') {
        if (!last || k < 2) return std::nullopt;
        ++pads;
        bits <<= 6;
        continue;
      }
      if (pads > 0) return std::nullopt;  // data after padding
      const int v = SextetOf(c);
      if (v < 0) return std::nullopt;
      bits = bits << 6 | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<char>(bits >> 16));
    if (pads < 2) out.push_back(static_cast<char>(bits >> 8 & 0xff));
    if (pads < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

// The content as the JSON reader hands it over: text with a data: prefix
// stands for what lies between its first and second ';'. nullopt: no ';'.
std::optional<std::string> CutPrefix(const std::string& content) {
  if (content.rfind("data:", 0) != 0) return content;
  const std::size_t first = content.find(';');
  if (first == std::string::npos) return std::nullopt;
  const std::size_t second = content.find(';', first + 1);
  return content.substr(first + 1,
                        second == std::string::npos ? std::string::npos : second - first - 1);
}

void AppendJsonEscaped(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) {
    out.append("\\u00").push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // What the JSON string holds once read: bytes from 0x80 up were written as
  // \u00XX, so they arrive as the UTF-8 form of U+00XX.
  std::string content;
  std::string body = "{\"content\":\"";
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char c = data[i];
    if (c < 0x80) {
      content.push_back(static_cast<char>(c));
    } else {
      content.push_back(static_cast<char>(0xC0 | c >> 6));
      content.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    AppendJsonEscaped(body, c);
  }
  body.append("\",\"path\":\"p\"}");

  std::optional<std::string> expected;
  if (auto text = CutPrefix(content)) expected = ReferenceBase64(*text);
  auto bound = qel::BindLegacySave(body);
  if (bound.ok() != expected.has_value()) std::abort();
  if (bound && bound->Content != *expected) std::abort();

  // The raw text through the streaming decoder, in pieces of varying size.
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto whole = qel::DecodeBase64(raw);
  std::string streamed;
  qel::Base64Decoder decoder(streamed);
  bool ok = true;
  for (std::size_t pos = 0, step = 1; ok && pos < raw.size(); pos += step, step = step % 7 + 1)
    ok = decoder.Feed(raw.substr(pos, step));
  ok = ok && decoder.Finish();
  if (ok != whole.ok()) std::abort();
  if (ok && streamed != *whole) std::abort();
  auto reference = ReferenceBase64(raw);
  if (whole.ok() != reference.has_value() || (whole && *whole != *reference)) std::abort();
  return 0;
}
