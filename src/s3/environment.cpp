#include "s3/environment.h"

#include <strings.h>

#include <cstring>

extern char** environ;

namespace qel::s3 {

Environment Environment::FromProcess() {
  std::map<std::string, std::string> vars;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals == nullptr) continue;
    // The first definition wins, as getenv() would find it.
    vars.emplace(std::string(*entry, static_cast<size_t>(equals - *entry)),
                 std::string(equals + 1));
  }
  return Environment(std::move(vars));
}

std::string Environment::Get(std::string_view name) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? std::string() : it->second;
}

bool Environment::Has(std::string_view name) const {
  return vars_.find(name) != vars_.end();
}

bool Environment::IsTrue(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return false;
  const std::string& value = it->second;
  return value == "1" || strcasecmp(value.c_str(), "true") == 0;
}

}  // namespace qel::s3
