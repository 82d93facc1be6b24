// Environment files of any shape: parsing ends in pairs or an error, never a
// crash; keys come out once each; and the pairs written back as single-quoted
// lines parse to the same pairs.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "env/dotenv.h"

namespace {

bool PlainKey(const std::string& key) {
  if (key.empty() || key.rfind("export", 0) == 0) return false;
  for (char c : key)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

bool QuotableValue(const std::string& value) {
  if (value.size() > 60000) return false;  // expansions can outgrow a line
  for (char c : value)
    if (c == '\'' || c == '\n' || c == '\r' || c == '#' || c == '"') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = qel::env::ParseDotEnv(text);
  if (!parsed) return 0;

  std::set<std::string> keys;
  std::string rewritten;
  std::size_t plain = 0;
  for (const auto& [key, value] : *parsed) {
    if (!keys.insert(key).second) std::abort();  // one pair per key
    if (PlainKey(key) && QuotableValue(value)) {
      rewritten.append(key).append("='").append(value).append("'\n");
      ++plain;
    }
  }
  auto again = qel::env::ParseDotEnv(rewritten);
  if (!again || again->size() != plain) std::abort();
  std::size_t i = 0;
  for (const auto& [key, value] : *parsed) {
    if (!(PlainKey(key) && QuotableValue(value))) continue;
    if ((*again)[i].first != key || (*again)[i].second != value) std::abort();
    ++i;
  }
  return 0;
}
