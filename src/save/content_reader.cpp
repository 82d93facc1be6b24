#include "save/content_reader.h"

#include <algorithm>

namespace qel {

void ContentReader::Begin(std::size_t reserve) {
  out_.clear();
  if (sink_) {
    if (!sink_->Restart()) sink_failed_ = true;
    reserve = std::min(reserve, kSinkPieceBytes + kSinkPieceBytes / 2);
  }
  out_.reserve(reserve);
  decoder_.Reset();
  phase_ = Phase::kPrefix;
  prefix_length_ = 0;
}

void ContentReader::Feed(std::string_view part) {
  while (!part.empty()) {
    switch (phase_) {
      case Phase::kPrefix: {
        if (part.front() != kDataPrefix[prefix_length_]) {
          phase_ = Phase::kPlain;
          Decode(kDataPrefix.substr(0, prefix_length_));
          break;
        }
        part.remove_prefix(1);
        if (++prefix_length_ == kDataPrefix.size()) phase_ = Phase::kMediaType;
        break;
      }
      case Phase::kMediaType: {
        const std::size_t semicolon = part.find(';');
        if (semicolon == std::string_view::npos) return;
        part.remove_prefix(semicolon + 1);
        phase_ = Phase::kData;
        break;
      }
      case Phase::kData: {
        const std::size_t semicolon = part.find(';');
        if (semicolon == std::string_view::npos) {
          Decode(part);
          return;
        }
        Decode(part.substr(0, semicolon));
        phase_ = Phase::kRest;
        return;
      }
      case Phase::kPlain:
        Decode(part);
        return;
      case Phase::kRest:
        return;
    }
  }
}

std::string ContentReader::End() {
  if (phase_ == Phase::kMediaType) return "content starts with \"data:\" but has no ';'";
  if (phase_ == Phase::kPrefix) Decode(kDataPrefix.substr(0, prefix_length_));
  if (!decoder_.Finish()) {
    return "content is not valid base64 (offset " + std::to_string(decoder_.error_offset()) +
           " of the decoded text)";
  }
  Spill(0);
  return {};
}

// The decoder remembers its failure; the rest of the text is still read,
// since a later "content" may replace this one. Text is decoded a piece at
// a time when a sink takes the bytes.
void ContentReader::Decode(std::string_view text) {
  if (!sink_) {
    (void)decoder_.Feed(text);
    return;
  }
  const std::size_t step = kSinkPieceBytes / 3 * 4;
  while (!text.empty()) {
    const std::size_t n = std::min(text.size(), step);
    (void)decoder_.Feed(text.substr(0, n));
    text.remove_prefix(n);
    Spill(kSinkPieceBytes);
  }
}

// Hands what was decoded to the sink once it holds at least `least` bytes.
void ContentReader::Spill(std::size_t least) {
  if (!sink_ || out_.empty() || out_.size() < least) return;
  if (!sink_failed_ && !sink_->Append(out_)) sink_failed_ = true;
  out_.clear();
}

}  // namespace qel
