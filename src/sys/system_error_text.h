#pragma once

#include <cstring>
#include <string>

namespace qel {

// The system's reason for `err` in lower case, as log lines show it:
// "no such file or directory", "broken pipe".
inline std::string SystemErrorText(int err) {
  std::string text = std::strerror(err);
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace qel
