#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "save/content_reader.h"  // ContentSink
#include "sys/result.h"

namespace qel {

// Optional settings of a save, under "properties".
struct LegacySaveProperties {
  std::int64_t Height = 0;  // > 0 asks for scaling to this height
  bool Overwrite = false;   // read, with no effect
  std::string MimeType;     // empty: derive the type from the path
};

// A bound save request body.
struct LegacySave {
  std::string Content;  // the decoded file bytes
  std::string Path;
  LegacySaveProperties Properties;
};

// Binds a save request body, the JSON object
//   {"content": "<base64>", "path": "a/b.png",
//    "properties": {"height": 100, "overwrite": false, "mimeType": "image/png"}}
// and decodes its content.
//
// Only the first JSON value of `body` is read; whatever follows it is
// ignored. That value must be an object, or null, which binds nothing. Keys
// match exactly or else regardless of ASCII case ('ſ' and the Kelvin sign
// count as 's' and 'k'); other keys and their values are skipped. A key given
// twice applies again, the later value winning ("properties" member by
// member); null leaves a field as it is. "height" must be an integer literal
// within 64 bits. Bytes of "path" and "mimeType" that are not well-formed
// UTF-8 become U+FFFD each.
//
// The final "content" text is base64 (see Base64Decoder), optionally behind a
// prefix: text starting with "data:" stands for the part between its first
// and second ';' (or its end), and without any ';' it is invalid.
//
// Any failure (not JSON, a wrong type, invalid content) is an Error whose
// text is meant for logs and tests only.
Result<LegacySave> BindLegacySave(std::string_view body);

// The same binding fed piece by piece, as a body arrives. `body_size` is the
// body's announced length, used to size the decoded content up front. With a
// `sink`, the content goes there instead of into LegacySave::Content, which
// stays empty; a sink that fails ends the binding with an Error.
class LegacySaveBinder {
 public:
  explicit LegacySaveBinder(std::size_t body_size, ContentSink* sink = nullptr);
  ~LegacySaveBinder();
  LegacySaveBinder(const LegacySaveBinder&) = delete;
  LegacySaveBinder& operator=(const LegacySaveBinder&) = delete;

  // Parses the next piece. False once nothing more is needed: the first
  // value is complete (what follows is ignored) or the body cannot be bound.
  bool Feed(std::string_view chunk);

  // The bound request once the body has ended, or why it cannot be used.
  Result<LegacySave> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qel
