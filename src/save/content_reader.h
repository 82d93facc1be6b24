#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "save/base64.h"

namespace qel {

// Where the decoded content of a save goes as it is decoded, in place of
// LegacySave::Content: pieces of at most a few hundred KiB, in order.
class ContentSink {
 public:
  virtual ~ContentSink() = default;
  // Drops what came so far: the body gives "content" anew.
  virtual bool Restart() = 0;
  virtual bool Append(std::string_view bytes) = 0;
};

// Decodes one "content" string as its parts arrive: recognises a "data:"
// prefix, keeps only the text between the first and second ';' in that case,
// and base64-decodes what is kept into `out`. With a `sink`, the decoded bytes
// are handed on in pieces and `out` only gathers the next piece. Borrows `out`
// and `sink`, which must outlive it; one string at a time, not thread-safe.
class ContentReader {
 public:
  ContentReader(std::string& out, ContentSink* sink) : out_(out), decoder_(out), sink_(sink) {}

  // Starts a new string, dropping what an earlier one decoded.
  void Begin(std::size_t reserve);

  // The next part of the string, unescaped.
  void Feed(std::string_view part);

  // Ends the string; returns an empty text if it decoded, else the reason.
  std::string End();

  // Whether the sink refused a Restart or an Append since construction.
  bool sink_failed() const { return sink_failed_; }

 private:
  enum class Phase : std::uint8_t {
    kPrefix,     // could still begin with "data:"
    kMediaType,  // after "data:", up to the first ';'
    kData,       // base64 up to the second ';'
    kRest,       // after the second ';', dropped
    kPlain,      // no prefix: all of it is base64
  };

  static constexpr std::string_view kDataPrefix = "data:";

  // Decoded bytes go to the sink once this many have gathered, so that they
  // are still in the processor's cache when it copies them.
  static constexpr std::size_t kSinkPieceBytes = 128 * 1024;

  void Decode(std::string_view text);
  void Spill(std::size_t least);

  std::string& out_;
  Base64Decoder decoder_;
  ContentSink* sink_;
  bool sink_failed_ = false;
  Phase phase_ = Phase::kPrefix;
  std::size_t prefix_length_ = 0;
};

}  // namespace qel
