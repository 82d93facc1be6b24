#include "save/save_request.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/system/errc.hpp>
#include <cstdint>
#include <limits>
#include <utility>

#include "save/content_reader.h"
#include "text/utf8.h"

namespace qel {
namespace {

namespace json = boost::json;

// Where the value after the current key goes.
enum class Field : std::uint8_t {
  kSkip,  // unknown key: the value is read and dropped
  kContent,
  kPath,
  kProperties,
  kHeight,
  kOverwrite,
  kMimeType,
};

struct KeyName {
  std::string_view folded;  // the key in lower case
  Field field;
};

constexpr KeyName kRootKeys[] = {
    {"content", Field::kContent}, {"path", Field::kPath}, {"properties", Field::kProperties}};
constexpr KeyName kPropertyKeys[] = {
    {"height", Field::kHeight}, {"overwrite", Field::kOverwrite}, {"mimetype", Field::kMimeType}};

// No folded key name is longer than this; longer keys match nothing and are
// not buffered beyond it. ("properties" with every 's' spelt U+017F is 12.)
constexpr std::size_t kMaxKeyBytes = 32;

// Whether `key` equals `folded` (lower case ASCII) when ASCII letters are
// folded and U+017F and U+212A stand for 's' and 'k', the only characters
// outside ASCII whose case folding reaches an ASCII letter.
bool FoldedEquals(std::string_view key, std::string_view folded) {
  std::size_t i = 0;
  for (char want : folded) {
    if (i == key.size()) return false;
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
      if (lower != want) return false;
      ++i;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

template <std::size_t N>
Field MatchKey(std::string_view key, const KeyName (&names)[N]) {
  for (const KeyName& name : names) {
    if (FoldedEquals(key, name.folded)) return name.field;
  }
  return Field::kSkip;
}

// Replaces each byte that does not belong to a well-formed UTF-8 sequence
// with U+FFFD, as decoders do that take any bytes in JSON strings.
void ReplaceInvalidUtf8(std::string& text) {
  char32_t code_point;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = DecodeUtf8(text, i, &code_point);
    if (n == 0) break;
    i += n;
  }
  if (i == text.size()) return;
  std::string fixed(text, 0, i);
  while (i < text.size()) {
    const std::size_t n = DecodeUtf8(text, i, &code_point);
    if (n == 0) {
      fixed += "\xEF\xBF\xBD";
      ++i;
    } else {
      fixed.append(text, i, n);
      i += n;
    }
  }
  text = std::move(fixed);
}

// SAX handler for basic_parser that fills a LegacySave. Events for values
// nested inside unknown members are counted by depth and dropped.
class BindHandler {
 public:
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();

  BindHandler(std::size_t body_size, ContentSink* sink)
      : body_size_(body_size), content_(save_.Content, sink) {}

  // The piece of the body being parsed, and how many bytes came before it.
  void SetChunk(std::string_view chunk, std::size_t offset) {
    chunk_ = chunk;
    chunk_offset_ = offset;
  }

  // After a complete parse: the bound request, or why it cannot be used.
  Result<LegacySave> Take() && {
    if (!content_error_.empty()) return Error{std::move(content_error_)};
    if (content_.sink_failed()) return Error{"the content could not be stored"};
    return std::move(save_);
  }

  // Why the handler stopped the parse; empty if it did not.
  const std::string& error() const { return error_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    if (Skipping()) {
      ++skip_depth_;
      return true;
    }
    if (depth_ == 0 || (depth_ == 1 && field_ == Field::kProperties)) {
      ++depth_;
      return true;
    }
    return WrongType(ec);
  }

  bool on_object_end(std::size_t, json::error_code&) {
    if (skip_depth_ > 0) {
      --skip_depth_;
    } else {
      --depth_;
    }
    return true;
  }

  bool on_array_begin(json::error_code& ec) {
    if (Skipping()) {
      ++skip_depth_;
      return true;
    }
    return WrongType(ec);
  }

  bool on_array_end(std::size_t, json::error_code&) {
    --skip_depth_;
    return true;
  }

  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    if (skip_depth_ == 0) AppendKey(part);
    return true;
  }

  bool on_key(json::string_view part, std::size_t, json::error_code&) {
    if (skip_depth_ > 0) return true;
    std::string_view key(part.data(), part.size());
    if (!key_.empty() || key_too_long_) {
      AppendKey(part);
      key = key_;
    }
    if (key_too_long_ || key.size() > kMaxKeyBytes) {
      field_ = Field::kSkip;
    } else {
      field_ = depth_ == 1 ? MatchKey(key, kRootKeys) : MatchKey(key, kPropertyKeys);
    }
    key_.clear();
    key_too_long_ = false;
    return true;
  }

  bool on_string_part(json::string_view part, std::size_t, json::error_code& ec) {
    return OnString({part.data(), part.size()}, false, ec);
  }

  bool on_string(json::string_view part, std::size_t, json::error_code& ec) {
    return OnString({part.data(), part.size()}, true, ec);
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }

  bool on_int64(std::int64_t value, json::string_view, json::error_code& ec) {
    if (Skipping()) return true;
    if (depth_ > 0 && field_ == Field::kHeight) {
      save_.Properties.Height = value;
      return true;
    }
    return WrongType(ec);
  }

  // Integers above the int64 range and numbers with a fraction or exponent.
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) { return Scalar(ec); }
  bool on_double(double, json::string_view, json::error_code& ec) { return Scalar(ec); }

  bool on_bool(bool value, json::error_code& ec) {
    if (Skipping()) return true;
    if (depth_ > 0 && field_ == Field::kOverwrite) {
      save_.Properties.Overwrite = value;
      return true;
    }
    return WrongType(ec);
  }

  // Null is acceptable everywhere, the whole body included, and changes nothing.
  bool on_null(json::error_code&) { return true; }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // True for a value that is not bound: inside an unknown member's value, or
  // the value of an unknown member itself.
  bool Skipping() const { return skip_depth_ > 0 || (depth_ > 0 && field_ == Field::kSkip); }

  bool Scalar(json::error_code& ec) { return Skipping() ? true : WrongType(ec); }

  bool WrongType(json::error_code& ec) {
    if (depth_ == 0) {
      error_ = "body is not a JSON object";
    } else {
      error_ = "wrong JSON type for a field";
    }
    ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    return false;
  }

  void AppendKey(json::string_view part) {
    if (key_too_long_) return;
    if (key_.size() + part.size() > kMaxKeyBytes) {
      key_too_long_ = true;
      key_.clear();
      return;
    }
    key_.append(part.data(), part.size());
  }

  bool OnString(std::string_view part, bool last, json::error_code& ec) {
    if (Skipping()) return true;
    const bool first = !in_string_;
    if (first) {
      if (depth_ == 0 ||
          (field_ != Field::kContent && field_ != Field::kPath && field_ != Field::kMimeType)) {
        return WrongType(ec);
      }
      if (field_ == Field::kContent) {
        content_.Begin((last ? part.size() : RemainingBody(part)) / 4 * 3 + 16);
      } else {
        text_.clear();
      }
    }
    in_string_ = !last;
    if (field_ == Field::kContent) {
      content_.Feed(part);
      if (last) content_error_ = content_.End();
      return true;
    }
    text_.append(part);
    if (last) {
      ReplaceInvalidUtf8(text_);
      (field_ == Field::kPath ? save_.Path : save_.Properties.MimeType) = std::move(text_);
      text_.clear();
    }
    return true;
  }

  // An upper bound on the length of a string whose first part is `part`: the
  // body from there on when the part lies in the current chunk (a string
  // unescapes to no more bytes than its JSON text), else the rest of the body
  // after the bytes already parsed.
  std::size_t RemainingBody(std::string_view part) const {
    const auto begin = reinterpret_cast<std::uintptr_t>(chunk_.data());
    const auto at = reinterpret_cast<std::uintptr_t>(part.data());
    std::size_t done = chunk_offset_;
    if (at >= begin && at <= begin + chunk_.size()) done += at - begin;
    return done < body_size_ ? body_size_ - done : 0;
  }

  std::size_t body_size_;
  std::string_view chunk_;
  std::size_t chunk_offset_ = 0;
  LegacySave save_;
  ContentReader content_;
  std::string content_error_;  // why the latest "content" is unusable
  std::string error_;
  std::string text_;  // the "path" or "mimeType" string being read
  std::string key_;   // the key being read, when it comes in parts
  bool key_too_long_ = false;
  bool in_string_ = false;
  int depth_ = 0;               // 1 inside the body object, 2 inside "properties"
  std::size_t skip_depth_ = 0;  // containers open inside an unknown member's value
  Field field_ = Field::kSkip;  // the field of the latest key
};

}  // namespace

struct LegacySaveBinder::State {
  State(std::size_t body_size, ContentSink* sink) : parser(Options(), body_size, sink) {}
  static json::parse_options Options() {
    json::parse_options options;
    options.max_depth = 10000;
    options.allow_invalid_utf8 = true;
    return options;
  }
  json::basic_parser<BindHandler> parser;
  json::error_code ec;
  std::size_t offset = 0;
  bool finished = false;  // the first value is complete, or parsing failed
};

LegacySaveBinder::LegacySaveBinder(std::size_t body_size, ContentSink* sink)
    : state_(std::make_unique<State>(body_size, sink)) {}

LegacySaveBinder::~LegacySaveBinder() = default;

bool LegacySaveBinder::Feed(std::string_view chunk) {
  State& st = *state_;
  if (st.finished) return false;
  st.parser.handler().SetChunk(chunk, st.offset);
  // The parser stops at the end of the first value, leaving the rest unread.
  std::size_t used = st.parser.write_some(true, chunk.data(), chunk.size(), st.ec);
  st.offset += used;
  st.finished = st.ec || st.parser.done();
  return !st.finished;
}

Result<LegacySave> LegacySaveBinder::Finish() {
  State& st = *state_;
  if (!st.ec && !st.parser.done()) {
    st.parser.handler().SetChunk({}, st.offset);
    st.parser.write_some(false, nullptr, 0, st.ec);
  }
  if (st.ec || !st.parser.done()) {
    const std::string& why = st.parser.handler().error();
    return Error{why.empty() ? "body is not valid JSON: " + st.ec.message() : why};
  }
  return std::move(st.parser.handler()).Take();
}

Result<LegacySave> BindLegacySave(std::string_view body) {
  LegacySaveBinder binder(body.size());
  binder.Feed(body);
  return binder.Finish();
}

}  // namespace qel
