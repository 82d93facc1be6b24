#pragma once

#include <string>
#include <string_view>

namespace qel {

// Lexical cleaning of a slash-separated path: runs of "/" become one, "."
// elements go, ".." cancels the element before it (dropped right after a
// leading "/", kept at the start of a relative path), no trailing "/" except
// for "/" itself; the empty result is ".".
std::string CleanPath(std::string_view path);

// Appends `bytes` with every byte for which `keep` is false written as "%"
// and two hex digits taken from `hex_digits` (16 characters, upper or lower).
template <typename Keep>
void AppendPercentEncoded(std::string& out, std::string_view bytes, Keep keep,
                          const char* hex_digits = "0123456789ABCDEF") {
  out.reserve(out.size() + bytes.size());
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex_digits[c >> 4]);
      out.push_back(hex_digits[c & 15]);
    }
  }
}

}  // namespace qel
