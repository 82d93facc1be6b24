#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sys/result.h"

namespace qel {

// Streaming decoder for base64 text in the standard alphabet (A-Z a-z 0-9 + /)
// with '=' padding. CR and LF are skipped wherever they stand; any other byte
// outside the alphabet is an error. The last group of four must be complete,
// padded with one or two '=' when the data ends short, and only CR/LF may
// follow the padding. Data bits of the last character that carry nothing are
// ignored. Empty text decodes to zero bytes.
//
// The text may be split into chunks anywhere; the result is the same as for
// the text in one piece. Decoded bytes are appended to `out` as they become
// known; after an error `out` holds an unspecified prefix of the data.
//
//   std::string bytes;
//   Base64Decoder decoder(bytes);
//   bool ok = decoder.Feed(part1) && decoder.Feed(part2) && decoder.Finish();
class Base64Decoder {
 public:
  explicit Base64Decoder(std::string& out) : out_(out) {}

  Base64Decoder(const Base64Decoder&) = delete;
  Base64Decoder& operator=(const Base64Decoder&) = delete;

  // Decodes the next chunk of text. Returns false once the text so far is
  // not the beginning of valid base64; later calls then fail as well.
  bool Feed(std::string_view chunk);

  // Ends the text. Returns false if it was invalid or its last group is
  // incomplete.
  bool Finish();

  // Forgets all text fed so far, ready for a new text; `out` is untouched.
  void Reset();

  // Offset in the text of the byte where decoding failed, or of its end when
  // the last group was incomplete. Meaningful only after a failure.
  std::size_t error_offset() const { return error_offset_; }

 private:
  enum class State : std::uint8_t {
    kData,       // inside or between groups of four
    kSecondPad,  // saw "xx=", the second '=' must come
    kPadded,     // padding complete: only CR/LF may follow
    kFailed,
  };

  std::string& out_;
  State state_ = State::kData;
  int pending_ = 0;           // characters of the current group seen (0-3)
  std::uint32_t bits_ = 0;    // their 6-bit values, most significant first
  std::size_t consumed_ = 0;  // text bytes fed before the current chunk
  std::size_t error_offset_ = 0;
};

// Decodes a whole base64 text by the rules of Base64Decoder.
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace qel
