#pragma once

// A Redis reply as it came, owned: what the client hands to callers of
// arbitrary commands (scripts, "ping", "client list").

#include <string>
#include <vector>

namespace qel::redis {

struct Reply {
  enum class Type { kString, kStatus, kInteger, kNil, kArray };
  Type type = Type::kNil;
  std::string text;             // kString, kStatus
  long long integer = 0;        // kInteger
  std::vector<Reply> elements;  // kArray

  bool IsString(std::string_view s) const {
    return (type == Type::kString || type == Type::kStatus) && text == s;
  }
};

}  // namespace qel::redis
