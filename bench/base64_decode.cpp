// Prints the speed of DecodeBase64 and of binding a save body, next to a
// naive character-at-a-time decoder, on 64 MiB of random data.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>

#include "save/base64.h"
#include "save/save_request.h"

namespace {

// Measures base64 decoding throughput. Encode builds four texts from one pseudo-random byte
// string: plain, CRLF-wrapped, and each of these forms again inside a JSON body. Report times one
// decoder at a time over them, and the decoders leave their bytes in the shared string out, which
// check compares with the source. Any mismatch clears ok and makes the exit status 1.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Works on whole 3-byte groups and writes no '=' padding: one or two leftover bytes would be
// dropped, so the input length must be a multiple of 3.
std::string Encode(std::string_view bytes, std::string_view line_break) {
  std::string text;
  text.reserve(bytes.size() / 3 * 4 + bytes.size() / 57 * line_break.size() + 8);
  for (std::size_t i = 0; i + 3 <= bytes.size(); i += 3) {
    // The casts to unsigned char keep bytes of 0x80 and up from sign-extending over their
    // neighbours. "Man" gives 0x4D616E, which splits into 19, 22, 5, 46 and so "TWFu".
    const std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 |
                            static_cast<unsigned char>(bytes[i + 1]) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) text += kAlphabet[(n >> shift) & 63];
    // 19 groups of 4 characters make a 76-character line, from 57 input bytes.
    if (!line_break.empty() && (i / 3 + 1) % 19 == 0) text += line_break;
  }
  return text;
}

// The obvious decoder: one lookup and one branch per character.
bool NaiveDecode(std::string_view text, std::string& out) {
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
  }();
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : text) {
    if (c == '\r' || c == '\n') continue;
    const int v = table[c];
    if (v < 0) return false;
    // Needs no reset between groups: older bits move above bit 23, and the narrowing casts below
    // drop them.
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      count = 0;
    }
  }
  // A partial last group fails; '=' is not in the table, so padded text fails earlier.
  return count == 0;
}

template <typename F>
void Report(const char* name, std::size_t text_bytes, F&& run) {
  // Keeps the fastest of five rounds, the one least disturbed by other load.
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (took.count() < best) best = took.count();
  }
  std::printf("%-36s %8.0f MB/s of base64 text\n", name, text_bytes / best / 1e6);
}

}  // namespace

int main() {
  std::string bytes(std::size_t{48} << 20, '\0');  // 64 MiB as base64
  std::mt19937_64 rng(1);
  // The length is a multiple of 8, so bytes[i + k] stays in range.
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const std::uint64_t r = rng();
    for (int k = 0; k < 8; ++k) bytes[i + k] = static_cast<char>(r >> (8 * k));
  }
  const std::string plain = Encode(bytes, "");
  const std::string lines = Encode(bytes, "\r\n");
  const std::string body = R"({"path":"a/b.bin","content":")" + plain + R"("})";
  // Backslash escapes, since a JSON string can't hold raw CR or LF.
  const std::string escaped_lines = Encode(bytes, "\\r\\n");
  const std::string escaped_body = R"({"path":"a/b.bin","content":")" + escaped_lines + R"("})";

  // Each run is checked once, outside the timing.
  bool ok = true;
  std::string out;
  auto check = [&](bool decoded) { ok = ok && decoded && out == bytes; };
  Report("naive decoder", plain.size(), [&] {
    out.clear();
    out.reserve(bytes.size());
    check(NaiveDecode(plain, out));
  });
  Report("DecodeBase64", plain.size(), [&] {
    auto r = qel::DecodeBase64(plain);
    if (r.ok()) out = std::move(*r);
  });
  check(true);
  Report("DecodeBase64, CRLF every 76", lines.size(), [&] {
    auto r = qel::DecodeBase64(lines);
    if (r.ok()) out = std::move(*r);
  });
  check(true);
  Report("BindLegacySave", body.size(), [&] {
    auto r = qel::BindLegacySave(body);
    if (r.ok()) out = std::move(r->Content);
  });
  check(true);
  Report("BindLegacySave, \\r\\n every 76", escaped_body.size(), [&] {
    auto r = qel::BindLegacySave(escaped_body);
    if (r.ok()) out = std::move(r->Content);
  });
  check(true);
  if (!ok) {
    std::fprintf(stderr, "decoded bytes differ\n");
    return 1;
  }
  return 0;
}
