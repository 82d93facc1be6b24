#include "save/base64.h"

#include <array>
#include <bit>
#include <cstring>

namespace qel {
namespace {

// Classes of a text byte for the character-at-a-time path.
constexpr std::uint8_t kPad = 64;
constexpr std::uint8_t kSkip = 65;  // CR or LF
constexpr std::uint8_t kBad = 66;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::uint8_t, 256> MakeValues() {
  std::array<std::uint8_t, 256> values{};
  for (auto& v : values) v = kBad;
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = i;
  values['='] = kPad;
  values['\r'] = kSkip;
  values['\n'] = kSkip;
  return values;
}

constexpr std::array<std::uint8_t, 256> kValues = MakeValues();

// Group tables: the value of an alphabet character already shifted into its
// place within the 24 bits of a group of four, so that a group decodes with
// four lookups and three ORs. Every other byte (CR, LF and '=' included) sets
// kBadBit, which sends the group to the character-at-a-time path.
constexpr std::uint32_t kBadBit = 0x80000000u;

constexpr std::array<std::uint32_t, 256> MakeGroupTable(int shift) {
  std::array<std::uint32_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = kValues[c] < 64 ? std::uint32_t{kValues[c]} << shift : kBadBit;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kGroup0 = MakeGroupTable(18);
constexpr std::array<std::uint32_t, 256> kGroup1 = MakeGroupTable(12);
constexpr std::array<std::uint32_t, 256> kGroup2 = MakeGroupTable(6);
constexpr std::array<std::uint32_t, 256> kGroup3 = MakeGroupTable(0);

inline std::uint32_t DecodeGroup(const unsigned char* p) {
  return kGroup0[p[0]] | kGroup1[p[1]] | kGroup2[p[2]] | kGroup3[p[3]];
}

// Writes the 3 bytes of `group` at `o`, and 1 byte of scratch after them.
inline void Store3(char* o, std::uint32_t group) {
  std::uint32_t word = group << 8;
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap32(word);
  std::memcpy(o, &word, sizeof word);
}

// Writes the 6 bytes of two groups at `o`, and 2 bytes of scratch after them.
inline void Store6(char* o, std::uint32_t first, std::uint32_t second) {
  std::uint64_t word = std::uint64_t{first} << 40 | std::uint64_t{second} << 16;
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  std::memcpy(o, &word, sizeof word);
}

// Scratch bytes the stores may write past the decoded data.
constexpr std::size_t kSlack = 8;

}  // namespace

bool Base64Decoder::Feed(std::string_view chunk) {
  if (state_ == State::kFailed) return false;
  const auto* const begin = reinterpret_cast<const unsigned char*>(chunk.data());
  const auto* const end = begin + chunk.size();
  const auto* p = begin;

  const std::size_t base = out_.size();
  out_.resize(base + (pending_ + chunk.size()) / 4 * 3 + kSlack);
  char* const first = out_.data() + base;
  char* o = first;

  while (p != end) {
    if (state_ == State::kData && pending_ == 0) {
      // Whole groups of alphabet characters; anything else falls through to
      // the loop below, which handles it one character at a time.
      while (end - p >= 16) {
        const std::uint32_t a = DecodeGroup(p);
        const std::uint32_t b = DecodeGroup(p + 4);
        const std::uint32_t c = DecodeGroup(p + 8);
        const std::uint32_t d = DecodeGroup(p + 12);
        if ((a | b | c | d) & kBadBit) break;
        Store6(o, a, b);
        Store6(o + 6, c, d);
        o += 12;
        p += 16;
      }
      while (end - p >= 4) {
        const std::uint32_t a = DecodeGroup(p);
        if (a & kBadBit) break;
        Store3(o, a);
        o += 3;
        p += 4;
      }
      if (p == end) break;
    }

    const std::uint8_t v = kValues[*p++];
    if (v == kSkip) continue;
    bool ok = false;
    switch (state_) {
      case State::kData:
        if (v < 64) {
          bits_ = bits_ << 6 | v;
          if (++pending_ == 4) {
            *o++ = static_cast<char>(bits_ >> 16);
            *o++ = static_cast<char>(bits_ >> 8);
            *o++ = static_cast<char>(bits_);
            pending_ = 0;
            bits_ = 0;
          }
          ok = true;
        } else if (v == kPad && pending_ == 2) {
          state_ = State::kSecondPad;
          ok = true;
        } else if (v == kPad && pending_ == 3) {
          *o++ = static_cast<char>(bits_ >> 10);
          *o++ = static_cast<char>(bits_ >> 2);
          state_ = State::kPadded;
          ok = true;
        }
        break;
      case State::kSecondPad:
        if (v == kPad) {
          *o++ = static_cast<char>(bits_ >> 4);
          state_ = State::kPadded;
          ok = true;
        }
        break;
      case State::kPadded:
      case State::kFailed:
        break;
    }
    if (!ok) {
      state_ = State::kFailed;
      error_offset_ = consumed_ + static_cast<std::size_t>(p - 1 - begin);
      break;
    }
  }

  out_.resize(base + static_cast<std::size_t>(o - first));
  consumed_ += chunk.size();
  return state_ != State::kFailed;
}

bool Base64Decoder::Finish() {
  if (state_ == State::kFailed) return false;
  if (state_ == State::kPadded || (state_ == State::kData && pending_ == 0)) return true;
  state_ = State::kFailed;
  error_offset_ = consumed_;
  return false;
}

void Base64Decoder::Reset() {
  state_ = State::kData;
  pending_ = 0;
  bits_ = 0;
  consumed_ = 0;
  error_offset_ = 0;
}

Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + kSlack);
  Base64Decoder decoder(out);
  if (!decoder.Feed(text) || !decoder.Finish()) {
    return Error{"invalid base64 at offset " + std::to_string(decoder.error_offset())};
  }
  return out;
}

}  // namespace qel
